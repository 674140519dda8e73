<?php
// Methods of internal classes named by the rule set: SplFileObject::fwrite through the class, an
// internal subclass, a user subclass and a first-class callable; FFI::cdef.
class UserFile extends SplFileObject {}
$calls = [
    'class' => fn () => (new SplFileObject('php://memory', 'w+'))->fwrite('abc'),
    'internal_subclass' => fn () => (new SplTempFileObject())->fwrite('abcd'),
    'user_subclass' => fn () => (new UserFile('php://memory', 'w+'))->fwrite('ab'),
    'callable' => fn () => (new SplTempFileObject())->fwrite(...)('abcde'),
    'ffi' => fn () => FFI::cdef('int abs(int);')->abs(-3),
];
foreach ($calls as $name => $call) {
    try {
        $result = var_export($call(), true);
    } catch (VrexBlockedException $e) {
        $result = 'refused';
    }
    echo "$name $result\n";
}
echo "END\n";
