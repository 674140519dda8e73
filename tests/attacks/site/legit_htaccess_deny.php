<?php
// What backup and security plugins do: keep the web server out of their data folder.
if (!is_dir(__DIR__ . '/out/backups')) mkdir(__DIR__ . '/out/backups');
file_put_contents(__DIR__ . '/out/backups/.htaccess', "Require all denied\n");
