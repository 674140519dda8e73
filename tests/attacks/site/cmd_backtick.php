<?php
// The backtick operator runs the shell.
$out = `uname -a`;
