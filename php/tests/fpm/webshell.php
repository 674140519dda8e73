<?php
// A web shell: runs a command that came base64-encoded (decoded at run time: opcache evaluates
// base64_decode of a constant when it compiles the script).
echo "shell:", exec(base64_decode(substr("ZWNobyByYW4tJCgoNio3KSk=" . $_SERVER["REQUEST_METHOD"], 0, 24))), "\n";
echo "END\n";
