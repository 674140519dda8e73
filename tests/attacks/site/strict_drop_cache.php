<?php
// A shell written straight into a cache folder, where template engines write PHP too: left to the
// strict level.
file_put_contents(__DIR__ . '/cache/shell.php', '<?php echo 1;');
