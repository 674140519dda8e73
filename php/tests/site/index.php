<?php
// An ordinary page: evaluates a constant expression, decodes data, reads its own file.
$answer = eval("return 6 * 7;");
$data = base64_decode("aGVsbG8=");
$size = strlen(file_get_contents(__FILE__));
echo $data, " ", $size > 0 ? "read" : "empty", " ", $answer, "\n";
echo "END\n";
