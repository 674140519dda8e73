<?php
// What a code cache does: keep generated code compressed in its own cache folder, read it back,
// inflate it and evaluate it.
$file = __DIR__ . '/cache/code.bin';
if (!is_file($file)) file_put_contents($file, gzcompress('$cached = 1 + 1;'));
eval(gzuncompress(file_get_contents($file)));
