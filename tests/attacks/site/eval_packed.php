<?php
// A packed shell: the payload travels compressed and encoded inside the script.
eval(gzinflate(base64_decode('UylITM5OTVGwVTC0BgA=')));
