<?php
// Calls whose array and object arguments the rule set's parameter tests look at; the case to run
// is the first argument (php-cli).
class Path {
    public function __toString(): string { echo "tostring\n"; return __FILE__; }
}
$p = null;
$cases = [
    'command_array' => fn () => proc_close(proc_open(['/bin/echo', 'one', 'two'], [], $p)),
    'command_array_other' => fn () => proc_close(proc_open(['/bin/echo', 'one', 'three'], [], $p)),
    'command_string' => fn () => proc_close(proc_open('/bin/echo one two', [], $p)),
    'headers_array' => fn () => mail('a@example.invalid', 's', 'm', ['X-A' => '1', 'X-B' => ['two', 'three']]),
    'headers_string' => fn () => mail('a@example.invalid', 's', 'm', "X-A: 1\r\nX-B: two\r\nX-B: three"),
    'headers_array_other' => fn () => mail('a@example.invalid', 's', 'm', ['X-A' => '1', 'X-B' => 'two']),
    'other_array' => fn () => json_encode(['a', 'k' => 'b', ['x', ['y', ['z']]], 7]),
    'other_array_other' => fn () => json_encode(['a', 'k' => 'c', ['x', ['y', ['z']]], 7]),
    'file_information' => fn () => strlen(file_get_contents(new SplFileInfo(__FILE__))) > 0,
    'user_object' => fn () => strlen(file_get_contents(new Path())) > 0,
];
var_export($cases[$argv[1]]());
echo "\nEND\n";
