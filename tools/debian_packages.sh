# Debian packages that each entry point needs, listed once: sourced by tools/demo.sh,
# tests/run_all.sh and .ci/run, which call vrex_install_packages with the groups they build.
#   build  the library (a library-only build needs nothing more)
#   tools  the command and the rules tools (the demo)
#   test   every test stage: unit tests, memcheck, fuzzing, benchmarks, the PHP host, the packages,
#          the application sessions (web server, database server and the applications themselves)
# A package added for any part of the project goes into its group here.
vrex_packages_build=(cmake ninja-build g++ pkg-config libpcre3-dev libhyperscan-dev libssl-dev libxxhash-dev)
vrex_packages_tools=(nlohmann-json3-dev libyaml-cpp-dev)
vrex_packages_test=(libgtest-dev libbenchmark-dev binutils clang libclang-rt-14-dev valgrind
                    php8.2-cli php8.2-dev php8.2-fpm libfcgi-bin dpkg-dev file openssl jq
                    nginx mariadb-server dokuwiki wordpress adminer python3-requests
                    python3-jsonschema python3-prometheus-client)

# vrex_install_packages GROUP...: installs the packages of the groups that are not installed yet
# (one apt-get update, then apt-get install of only those), as root or through sudo. Nothing is
# done without dpkg (not a Debian system) or with VREX_NO_APT=1.
vrex_install_packages() {
  if [[ "${VREX_NO_APT:-0}" == 1 ]] || ! command -v dpkg-query >/dev/null; then
    return 0
  fi
  local group package missing=()
  for group in "$@"; do
    local -n group_packages="vrex_packages_$group"
    for package in "${group_packages[@]}"; do
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
    done
  done
  ((${#missing[@]})) || return 0
  echo "installing the missing Debian packages: ${missing[*]}"
  local as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "installing them needs root: apt-get install ${missing[*]} (or set VREX_NO_APT=1)" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  # Maintainer scripts start the services they install (nginx, mariadb, a web server a package
  # pulls in); the tests start their own servers, so a policy refuses that for the install's
  # duration, unless the machine has a policy of its own.
  local policy=/usr/sbin/policy-rc.d own_policy=0 status
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null &&
      "${as_root[@]}" chmod 755 "$policy" && own_policy=1
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update &&
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  status=$?
  if ((own_policy)); then "${as_root[@]}" rm -f "$policy"; fi
  return $status
}
