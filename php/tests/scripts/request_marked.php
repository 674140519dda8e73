<?php
// A script whose name a request-start rule objects to.
echo "END\n";
