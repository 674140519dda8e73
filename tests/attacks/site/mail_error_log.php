<?php
// error_log of type 1 sends mail.
error_log('offer', 1, 'r@example.invalid');
