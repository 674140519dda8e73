<?php
// The e modifier (removed from PHP, still tried by old kits).
@preg_replace('/.*/e', 'phpinfo()', 'x');
