<?php
// A decoded literal: opcache's optimizer decodes it at compile time, so the decoder never runs
// and only the command itself is left to check.
exec(base64_decode('aWQgPiAvZGV2L251bGw='));
