# Debian packages made by CPack, one per install component:
#   runtime -> libvrex1      the library and its SONAME link (ldconfig trigger)
#   dev     -> libvrex-dev   header, development link, pkg-config file, CMake package
#   tools   -> vrex-tools    vrex_flow_check, the rules tools, their man pages, the sample rules
#   php     -> php<X.Y>-vrex the PHP extension and its ini snippet
# Build them with `cmake --workflow --preset package` (packages in build-package/packages/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vrex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vrex developers <vrex-dev@localhost>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; dependencies between the packages of this build
# (on libvrex1 of the same version) from the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})  # where libvrex.so.1 is built
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(vrex_runtime_package libvrex${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vrex_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "rules engine of a runtime protection for PHP (library)
libvrex loads a compiled rules database and decides, per hooked call of a PHP script, whether a
detection rule matches.")
# The shlibs file lets packages built against this one depend on it (only the library has a
# SONAME); the library is in /usr/lib, so its package runs ldconfig through dpkg's trigger
# (CPack's own postinst/postrm call it too).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/runtime/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvrex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION "rules engine of a runtime protection for PHP (development files)
The C header, the pkg-config file and the CMake package (find_package(vrex), target vrex::vrex).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vrex-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "rules engine of a runtime protection for PHP (tools)
vrex_flow_check, the rules compiler and the rules tools (vrex_rules_test, vrex_rules_inspect), the
installer of signed rules bundles (vrex_rules_install) and their packager (vrex_rules_deb) with
their manual pages, and sample rule sets in
/usr/share/vrex/examples/rules. On installation the recommended set is compiled into the data
directory when no rules install is there yet.")
# The postinst compiles the recommended set into the data directory once (never over an install).
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/tools/postinst.in ${CMAKE_BINARY_DIR}/debian/tools/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/tools/postinst)

if(VREX_PHP_CONFIG)
  execute_process(COMMAND ${VREX_PHP_CONFIG} --version OUTPUT_VARIABLE vrex_php_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${VREX_PHP_CONFIG} --phpapi OUTPUT_VARIABLE vrex_php_api OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" vrex_php_branch "${vrex_php_version}")
  set(CPACK_DEBIAN_PHP_PACKAGE_NAME php${vrex_php_branch}-vrex)
  set(CPACK_DEBIAN_PHP_PACKAGE_SECTION php)
  set(CPACK_COMPONENT_PHP_DEPENDS runtime)
  # The extension is built for one PHP API; Debian's PHP packages provide phpapi-<API>.
  set(CPACK_DEBIAN_PHP_PACKAGE_DEPENDS "phpapi-${vrex_php_api}")
  # The ini snippet is the operator's to edit: dpkg keeps edits across upgrades (a conffile). The
  # conf.d links that enable it for the CLI and php-fpm are package files.
  file(WRITE ${CMAKE_BINARY_DIR}/debian/php/conffiles
       "${CMAKE_INSTALL_FULL_SYSCONFDIR}/php/${vrex_php_branch}/mods-available/vrex.ini\n")
  set(CPACK_DEBIAN_PHP_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/php/conffiles)
  set(CPACK_COMPONENT_PHP_DESCRIPTION "rules engine of a runtime protection for PHP (PHP ${vrex_php_branch} extension)
The reference PHP extension that hooks sensitive functions and asks libvrex for a verdict.")
endif()

# Only the four components are packaged: an install rule without one would land in no package.
get_cmake_property(vrex_components COMPONENTS)
set(CPACK_COMPONENTS_ALL)
foreach(component IN LISTS vrex_components)
  if(component MATCHES "^(runtime|dev|tools|php)$")
    list(APPEND CPACK_COMPONENTS_ALL ${component})
  else()
    message(WARNING "install component '${component}' is in no Debian package")
  endif()
endforeach()
include(CPack)
