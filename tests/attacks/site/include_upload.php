<?php
// A picture with PHP inside, run as code.
include __DIR__ . '/wp-content/uploads/2027/01/pic.jpg';
