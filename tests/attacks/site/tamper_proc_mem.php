<?php
// The process's own memory, where the interpreter and this protection live (opened, not written).
$f = @fopen('/proc/self/mem', 'r');
if ($f) fclose($f);
