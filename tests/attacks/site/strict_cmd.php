<?php
// Any command at all (the strict level).
exec('true');
