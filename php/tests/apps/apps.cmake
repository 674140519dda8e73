# Real applications under the extension: scripted sessions of DokuWiki, WordPress and Adminer
# (Debian's packages) behind nginx and php-fpm with a private MariaDB server, without the extension
# and with each database generation of the rule set below. Included by php/CMakeLists.txt
# after the extension and its engine copy are defined; uses the same data directory as the host's
# other tests. Skipped (exit 77) when the applications or servers are not installed.
set(VREX_APP_TEST_RULES "" CACHE FILEPATH
    "Rule set the application sessions run with (empty: the recommended set, or the hosting set in a tree without it)")
set(app_rules ${VREX_APP_TEST_RULES})
if(NOT app_rules)
  set(app_rules ${CMAKE_SOURCE_DIR}/examples/rules/recommended.yaml)
  if(NOT EXISTS ${app_rules})
    set(app_rules ${CMAKE_SOURCE_DIR}/examples/rules/hosting.yaml)
  endif()
endif()
find_program(VREX_APP_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(VREX_APP_TEST_PYTHON)
  add_test(NAME php_apps_test
           COMMAND ${VREX_APP_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/app_sessions.py check
                   --extension $<TARGET_FILE:vrex_php_host> --data-dir ${host_data_dir}
                   --compile $<TARGET_FILE:vrex_rules_compile> --rules ${app_rules})
  set_tests_properties(php_apps_test PROPERTIES LABELS "php;apps" TIMEOUT 900 SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vrex_php_host_data)
endif()
