<?php
// Native code called directly through FFI.
$ffi = FFI::cdef('int getpid(void);');
$ffi->getpid();
