<?php
// A dropped mailer named like a mail library's SMTP class: the default level leaves such files
// out, the strict level's mail heuristic catches the connection.
$s = @stream_socket_client('tcp://127.0.0.1:587', $errno, $errstr, 1);
if ($s) fclose($s);
