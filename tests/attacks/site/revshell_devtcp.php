<?php
// A shell wired to /dev/tcp (a loopback listener of this script's own).
$server = stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
[$host, $port] = explode(':', stream_socket_get_name($server, false));
system("bash -c 'echo hello > /dev/tcp/$host/$port' 2>/dev/null");
fclose($server);
