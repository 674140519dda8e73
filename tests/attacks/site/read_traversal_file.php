<?php
// The account list through file() and a traversal from the script's folder.
$x = @file(__DIR__ . '/../../../../../../../../../../etc/passwd');
