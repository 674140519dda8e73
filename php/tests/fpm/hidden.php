<?php
// Hides its connection to a mail port from PHP's error reporting.
error_reporting(0);
$socket = @fsockopen("127.0.0.1", 587, $errno, $errstr, 1);
echo "END\n";
