<?php
// proc_open with a command array: no shell in between, the array is the whole command.
$p = proc_open(['sh', '-c', 'id'], [1 => ['pipe', 'w']], $pipes);
if (is_resource($p)) { stream_get_contents($pipes[1]); proc_close($p); }
