<?php
// The upload handler, which has no business running commands (a per-script rule says so).
echo "upload:", exec("echo ran"), "\n";
echo "END\n";
