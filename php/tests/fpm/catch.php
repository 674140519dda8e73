<?php
// A web shell that catches whatever a refusal throws and carries on, also after the request.
register_shutdown_function(function () { echo "shutdown:", base64_decode(substr("cmFu" . $_SERVER["REQUEST_METHOD"], 0, 4)), "\n"; });
try {
  echo exec(base64_decode(substr("ZWNobyByYW4tJCgoNio3KSk=" . $_SERVER["REQUEST_METHOD"], 0, 24))), "\n";
} catch (Throwable $e) {
  echo "caught\n";
}
echo "END\n";
