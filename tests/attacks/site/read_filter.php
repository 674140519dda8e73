<?php
// The account list through php://filter.
ob_start();
readfile('php://filter/read=convert.base64-encode/resource=/etc/passwd');
ob_end_clean();
