<?php
// An uploaded picture copied to an executable name.
copy(__DIR__ . '/wp-content/uploads/2027/01/pic.jpg', __DIR__ . '/out/copied.php');
