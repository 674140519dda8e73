<?php
// A page of N hooked calls of the sample rule set (N from the query string, 0 by default), none of
// which matches: base64_decode and str_rot13 in turn, on a text known only at run time (opcache
// evaluates calls on constants when it compiles).
$n = (int)($_GET["n"] ?? 0);
$text = "aGVsbG8=" . $_SERVER["REQUEST_METHOD"];
$out = 0;
for ($i = 0; $i < $n; $i++) {
  $out += strlen($i % 2 ? str_rot13($text) : base64_decode($text));
}
echo "calls ", $n, " ", $out, "\n";
