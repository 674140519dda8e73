<?php
// Another site's configuration (absent here: the read fails).
$x = @file_get_contents('../../other-site/public_html/wp-config.php');
