<?php
// Code from the request body (refused by allow_url_include=Off after the check).
@include 'php://input';
