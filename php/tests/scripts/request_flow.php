<?php
// Two hooked calls; the flow shows what this request called, nothing of earlier requests.
base64_decode("eA==");
strrev("x");
echo "FLOW:", vrex_host_flow(), "\n";
