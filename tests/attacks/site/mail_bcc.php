<?php
// One mail, a hundred recipients hidden in the headers.
$to = implode(',', array_map(fn($i) => "r$i@example.invalid", range(1, 20)));
mail('r@example.invalid', 'offer', 'text', "From: x@example.invalid\r\nBcc: $to");
