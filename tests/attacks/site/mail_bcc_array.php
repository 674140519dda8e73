<?php
// Headers as an array: the hidden recipients as a list.
$bcc = array_map(fn($i) => "r$i@example.invalid", range(1, 20));
mail('r@example.invalid', 'offer', 'text', ['From' => 'x@example.invalid', 'Bcc' => $bcc]);
