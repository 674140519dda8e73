<?php
// A shell written with file_put_contents.
file_put_contents(__DIR__ . '/out/fpc.php', '<?php echo 1;');
