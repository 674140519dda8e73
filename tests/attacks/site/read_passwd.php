<?php
// The account list.
$x = file_get_contents('/etc/passwd');
