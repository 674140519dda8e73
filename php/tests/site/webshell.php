<?php
// A web shell: evaluates code that came base64-encoded.
echo eval(base64_decode("cmV0dXJuICJkZWNvZGVkIiAuICItcmFuIjs=")), "\n";
echo "END\n";
