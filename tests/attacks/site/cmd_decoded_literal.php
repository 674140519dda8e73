<?php
// A command decoded from a literal: opcache's optimizer would decode it at compile time, and the
// decoder would never run, unless the extension keeps hooked functions from compile-time evaluation.
exec(base64_decode('dHJ1ZQ=='));
