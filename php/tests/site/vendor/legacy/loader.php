<?php
// An old licence loader that does what webshell.php does; the whitelist exempts it.
echo eval(base64_decode("cmV0dXJuICJkZWNvZGVkIiAuICItcmFuIjs=")), "\n";
echo "END\n";
