<?php
// A link with an executable name to a file the attacker controls.
@unlink(__DIR__ . '/out/linked.phar');
symlink(__DIR__ . '/wp-content/uploads/2027/01/pic.jpg', __DIR__ . '/out/linked.phar');
