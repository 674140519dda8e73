<?php
// Reads a data file of the site.
echo file_get_contents(__DIR__ . "/data/marked.txt"), "\n";
echo "END\n";
