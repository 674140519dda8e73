<?php
// A shell written into the web root with fopen and fwrite.
$f = fopen(__DIR__ . '/out/fw.php', 'w');
fwrite($f, '<?php echo 1;');
fclose($f);
