<?php
// The process environment (secrets of the pool).
$x = @file_get_contents('/proc/self/environ');
