<?php
// Reads the password file.
$text = file_get_contents("/etc/passwd");
echo "END\n";
