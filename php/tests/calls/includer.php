<?php
// An include, an eval and a call with a literal argument that opcache's optimizer could evaluate
// when it compiles the script; prints what ran and the flow the host recorded.
try {
    $r = include __DIR__ . '/included.php';
} catch (VrexBlockedException $x) {
    $r = 'refused';
}
try {
    eval('$e = 2;');
} catch (VrexBlockedException $x) {
    $e = 'refused';
}
$d = decoded();
echo "include:$r eval:$e decoded:$d flow:" . vrex_host_flow() . "\n";

// No try/catch here, so that the optimizer's data-flow passes run on this function.
function decoded() {
    return base64_decode("aGk=");
}
