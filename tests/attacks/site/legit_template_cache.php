<?php
// What a template engine does: compile a template to PHP in its cache folder (through a
// temporary file renamed into place) and include the compiled file.
$dir = __DIR__ . '/cache/twig/ab';
if (!is_dir($dir)) mkdir($dir, 0755, true);
$tmp = tempnam($dir, 'tpl');
file_put_contents($tmp, '<?php $page = "compiled " . htmlspecialchars("x");');
rename($tmp, "$dir/abcdef.php");
include "$dir/abcdef.php";
