<?php
// The same connection as an address with a transport.
$s = @stream_socket_client('tcp://127.0.0.1:587', $errno, $errstr, 1);
if ($s) fclose($s);
