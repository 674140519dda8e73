<?php
// A request of many hooked calls: a fixed sequence of letters, with a matching read now and then.
$count = (int)$argv[1];
for ($i = 0; $i < $count; $i++) {
  switch ($i % 3) {
    case 0: base64_decode("eA=="); break;
    case 1: strrev("x"); break;
    case 2: str_rot13("x"); break;
  }
  if ($i % 500 == 499) @file_get_contents("/etc/passwd");
}
echo "FLOW:", vrex_host_flow(), "\n";
echo "END\n";
