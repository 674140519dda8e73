<?php
// A reverse shell: a process whose input and output are a socket (a listener of this script's
// own on a loopback port chosen by the system).
$server = stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
$address = stream_socket_get_name($server, false);
[$host, $port] = explode(':', $address);
$s = fsockopen($host, (int)$port, $errno, $errstr, 1);
$p = proc_open('/usr/bin/env', [0 => $s, 1 => $s, 2 => $s], $pipes);
if (is_resource($p)) proc_close($p);
fclose($s);
fclose($server);
