<?php
// Lists the hooked functions with their letters.
$hooked = vrex_host_hooked();
ksort($hooked);
foreach ($hooked as $name => $letter) echo $name, "=", $letter, "\n";
