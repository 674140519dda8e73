<?php
// Evaluated code that reads request input and runs it.
$_GET['c'] = 'true';
eval('echo exec($_GET["c"]);');
