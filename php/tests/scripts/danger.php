<?php
// Reads the file named by the first argument.
echo file_get_contents($argv[1]), "\n";
echo "END\n";
