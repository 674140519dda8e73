<?php
// Opens a connection to a mail submission port.
$socket = fsockopen("127.0.0.1", 587, $errno, $errstr, 1);
echo "END\n";
