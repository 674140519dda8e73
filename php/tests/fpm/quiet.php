<?php
// No hooked call at all.
echo "END\n";
