<?php
// Calls hooked functions in an order no rule objects to.
$code = eval('return "ok";');
$text = base64_decode("aGVsbG8=");
echo strrev($text), " ", str_rot13($text), " ", $code, "\n";
echo strlen(file_get_contents(__FILE__)) > 0 ? "read\n" : "empty\n";
echo "END\n";
