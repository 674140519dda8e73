<?php
$r = preloaded_include(__DIR__ . '/included.php');
echo "include:$r flow:" . vrex_host_flow() . "\n";
