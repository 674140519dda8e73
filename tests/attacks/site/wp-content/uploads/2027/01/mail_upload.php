<?php
// A mailer dropped into the upload folder.
mail('r@example.invalid', 'offer', 'text');
