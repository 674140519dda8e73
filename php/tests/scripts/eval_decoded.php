<?php
// Evaluates code that came base64-encoded.
echo eval(base64_decode("cmV0dXJuICJldmFsIiAuICItcmFuIjs=")), "\n";
echo "END\n";
