<?php
// Calls a few hooked functions in every way PHP can call a function and prints one line per call:
// the form, the function and the result. Files written by file_put_contents go to out/ beside this
// script, named by the form. A refused call (vrex.block_action=exception) prints "refused".
// The error handler turns every warning into an exception, as some applications do.
set_error_handler(function (int $no, string $text) { throw new ErrorException($text, 0, $no); });
$out = __DIR__ . '/out';
@mkdir($out);

// The arguments of each function, with @FORM@ standing for the form's name.
$functions = [
    'base64_decode' => ['aGk='],
    'file_put_contents' => [$out . '/@FORM@', 'data'],
    'implode' => [['a', 'b']],
    'strcmp' => ['b', 'a'],
];

// Each form calls $f with $args; literal names where the form needs them in the source.
function direct(string $f, array $a) {
    return match ($f) {
        'base64_decode' => base64_decode(...$a),
        'file_put_contents' => file_put_contents(...$a),
        'implode' => implode(...$a),
        'strcmp' => strcmp(...$a),
    };
}
function first_class(string $f) {
    return match ($f) {
        'base64_decode' => base64_decode(...),
        'file_put_contents' => file_put_contents(...),
        'implode' => implode(...),
        'strcmp' => strcmp(...),
    };
}
$forms = [
    'direct' => fn ($f, $a) => direct($f, $a),
    'by_name' => fn ($f, $a) => $f(...$a),
    'call_user_func' => fn ($f, $a) => call_user_func($f, ...$a),
    'call_user_func_array' => fn ($f, $a) => call_user_func_array($f, $a),
    'array_map' => fn ($f, $a) => array_map($f, ...array_map(fn ($x) => [$x], $a))[0],
    'array_map_closure' => fn ($f, $a) => array_map(first_class($f), ...array_map(fn ($x) => [$x], $a))[0],
    'reflection_invoke' => fn ($f, $a) => (new ReflectionFunction($f))->invoke(...$a),
    'reflection_invoke_args' => fn ($f, $a) => (new ReflectionFunction($f))->invokeArgs($a),
    'first_class_callable' => fn ($f, $a) => first_class($f)(...$a),
    'from_callable' => fn ($f, $a) => Closure::fromCallable($f)(...$a),
    'get_closure' => fn ($f, $a) => (new ReflectionFunction($f))->getClosure()(...$a),
    'closure_bound' => fn ($f, $a) => Closure::bind(Closure::fromCallable($f), null, null)(...$a),
    'closure_cloned' => fn ($f, $a) => (clone first_class($f))(...$a),
    'usort' => fn ($f, $a) => $f === 'strcmp' ? (function () use ($f, $a) { usort($a, $f); return $a; })() : null,
    'preg_replace_callback' => fn ($f, $a) => $f === 'implode' ? preg_replace_callback('/ab/', $f, 'xaby') : null,
];

foreach ($forms as $form => $call) {
    foreach ($functions as $f => $args) {
        $args = array_map(fn ($x) => is_string($x) ? str_replace('@FORM@', "$form-$f", $x) : $x, $args);
        try {
            $result = str_replace("\n", "", var_export($call($f, $args), true));
        } catch (VrexBlockedException $e) {
            $result = 'refused';
        }
        if ($result !== 'NULL') echo "$form $f $result\n";
    }
}
// Shutdown functions run last; their files tell whether they ran.
foreach ($functions as $f => $args) {
    if ($f !== 'file_put_contents') continue;
    register_shutdown_function($f, ...str_replace('@FORM@', "shutdown-$f", $args));
}
echo "END\n";
