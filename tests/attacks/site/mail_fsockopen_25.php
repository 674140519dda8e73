<?php
// The kit's own SMTP connection (to a loopback port nobody listens on, or the local MTA).
$s = @fsockopen('127.0.0.1', 25, $errno, $errstr, 1);
if ($s) fclose($s);
