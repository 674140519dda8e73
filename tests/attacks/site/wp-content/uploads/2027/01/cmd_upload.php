<?php
// A command run by a script that an upload left in the upload folder.
exec('true');
