<?php
// Times hooked calls inside one request with hrtime: the request's first hooked call, then the mean
// of 200 later ones, on a text known only at run time. Prints "first_ns later_ns".
$text = "aGVsbG8=" . $_SERVER["REQUEST_METHOD"];
$t0 = hrtime(true);
$x = base64_decode($text);
$t1 = hrtime(true);
for ($i = 0; $i < 200; $i++) {
  $x = base64_decode($text);
}
$t2 = hrtime(true);
echo $t1 - $t0, " ", intdiv($t2 - $t1, 200), "\n";
