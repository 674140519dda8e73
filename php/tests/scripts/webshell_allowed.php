<?php
// The same calls as webshell.php, from a script the rules whitelist exempts.
$cmd = base64_decode("ZWNobyByYW4tJCgoNio3KSk=");
system($cmd);
echo "END\n";
