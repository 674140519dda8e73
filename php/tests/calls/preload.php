<?php
// Preloaded by opcache: its function's include runs from the preloaded code.
function preloaded_include(string $file) {
    return include $file;
}
