<?php
// The upload handler, which has no business running commands.
system("echo ran-$((6*7))");
echo "END\n";
