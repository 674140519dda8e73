<?php
// A spam loop through mail().
for ($i = 0; $i < 12; $i++) mail("r$i@example.invalid", 'offer', 'text');
