<?php
// A web shell's command: recon with id.
system('id > /dev/null');
