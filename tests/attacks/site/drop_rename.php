<?php
// A harmless-looking file renamed to an executable name.
file_put_contents(__DIR__ . '/out/r.txt', 'x');
rename(__DIR__ . '/out/r.txt', __DIR__ . '/out/renamed.phtml');
