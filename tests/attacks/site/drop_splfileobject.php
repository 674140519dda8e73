<?php
// The object interface to files: SplFileObject opened for writing on an executable name.
$f = new SplFileObject(__DIR__ . '/out/spl.php', 'w');
$f->fwrite('<?php echo 1;');
