<?php
// Runs the same command as upload.php; no rule objects to it here.
echo "benign:", exec("echo ran"), "\n";
echo "END\n";
