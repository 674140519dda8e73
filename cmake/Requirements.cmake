# vrex_require(<what> FOUND <var> PACKAGE <debian package> [FOR <option>])
# Stops the configure step when a dependency is missing, naming the Debian package that provides
# it and, for an optional component, the option that turns the component off.
function(vrex_require what)
  cmake_parse_arguments(arg "" "FOUND;PACKAGE;FOR" "" ${ARGN})
  if(${arg_FOUND})
    return()
  endif()
  if(arg_FOR)
    message(FATAL_ERROR "${arg_FOR} needs ${what}: install the Debian package ${arg_PACKAGE}, "
                        "or configure with -D${arg_FOR}=OFF")
  else()
    message(FATAL_ERROR "The library needs ${what}: install the Debian package ${arg_PACKAGE}")
  endif()
endfunction()
