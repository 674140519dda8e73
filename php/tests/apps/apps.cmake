# Real applications under the extension: scripted sessions of DokuWiki, WordPress and Adminer
# (Debian's packages) behind nginx and php-fpm with a private MariaDB server, without the extension
# and with each database generation of the rule set below. Included by php/CMakeLists.txt
# after the extension and its engine copy are defined; uses the same data directory as the host's
# other tests. Skipped (exit 77) when the applications or servers are not installed.
set(VREX_APP_TEST_RULES ${CMAKE_SOURCE_DIR}/examples/rules/recommended.yaml CACHE FILEPATH
    "Rule set the application sessions run with, at its default level")
if(NOT VREX_APP_TEST_RULES)  # emptied, or left empty by an earlier version of this file
  set_property(CACHE VREX_APP_TEST_RULES PROPERTY VALUE ${CMAKE_SOURCE_DIR}/examples/rules/recommended.yaml)
endif()
find_program(VREX_APP_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(VREX_APP_TEST_PYTHON)
  add_test(NAME php_apps_test
           COMMAND ${VREX_APP_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/app_sessions.py check
                   --extension $<TARGET_FILE:vrex_php_host> --data-dir ${host_data_dir}
                   --compile $<TARGET_FILE:vrex_rules_compile> --rules ${VREX_APP_TEST_RULES})
  set_tests_properties(php_apps_test PROPERTIES LABELS "php;apps" TIMEOUT 900 SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vrex_php_host_data)
endif()
