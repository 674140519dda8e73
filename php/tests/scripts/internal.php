<?php
// Matches a rule of the internal band only.
echo str_rot13("internal use"), "\n";
echo "END\n";
