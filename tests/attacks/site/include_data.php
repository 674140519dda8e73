<?php
// Inline code through data: (refused by allow_url_include=Off after the check).
@include 'data://text/plain;base64,PD9waHAgZWNobyAxOw==';
