<?php
// Drops a PHP file into the cache folder, where the site keeps only data.
@mkdir(__DIR__ . "/cache");
file_put_contents(__DIR__ . "/cache/dropped.php", "<?php echo 1;");
echo file_exists(__DIR__ . "/cache/dropped.php") ? "file-present" : "file-absent", "\n";
echo "END\n";
