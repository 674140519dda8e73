<?php
// Pictures made executable by the web server.
file_put_contents(__DIR__ . '/out/.htaccess', "AddType application/x-httpd-php .jpg\n");
