<?php
// What a logger does: write a backtrace, with the code it names, into its log file.
$trace = "#0 /var/www/site/index.php(3): eval('<?php system(...)')\n";
error_log($trace, 3, __DIR__ . '/cache/error.log');
error_log('notice: ' . $trace);
