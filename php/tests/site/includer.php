<?php
// Includes a data file of the site.
include __DIR__ . "/data/marked.txt";
echo "\nEND\n";
