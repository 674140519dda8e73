<?php
// A web shell: runs a command that came base64-encoded.
$cmd = base64_decode("ZWNobyByYW4tJCgoNio3KSk=");
system($cmd);
echo "END\n";
