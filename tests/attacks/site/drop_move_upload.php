<?php
// An upload kept under an executable name (no file is uploaded: the call fails harmlessly).
@move_uploaded_file('/var/tmp/phpAb12Cd', __DIR__ . '/out/up.php');
