#!/bin/bash
# Runs the attack scripts of site/ under the real php-fpm (opcache on, the extension in log mode)
# with a rule set compiled into the extension's data directory in one generation, and checks the
# audit log against expectations.tsv: every request of an attack must be recorded with the rule
# that should catch it, every request of a legitimate script with nothing. Each script is asked for
# on a fresh worker (a pool whose workers serve one request), then twice in a row and once more
# after all the others on a warm worker (a pool whose one worker serves them all).
#
#   run_attacks.sh FPM CGI_FCGI EXTENSION COMPILER DATA_DIR RULES WORK v1|v2 [PENDING]
#
# PENDING lists (comma-separated) extension capabilities that are not there yet: rows that need
# one are run and reported but do not fail the run while missed; a pending row that is caught
# fails it, so that the list is shortened when the capability lands. Prints one line per request
# and a table of families x caught. Rules name /tmp, so a work folder below /tmp (a build tree
# there) is replaced by one of its own under /srv/vrex-attack-tests/, removed when the run ends.
set -u
fpm=$1 cgi_fcgi=$2 extension=$3 compiler=$4 data_dir=$5 rules=$6 work=$7 gen=$8 pending=${9:-}
here=$(cd "$(dirname "$0")" && pwd)

own_work=0
case "$work" in
  /tmp/*) work=/srv/vrex-attack-tests/$(basename "$work")-$$ own_work=1 ;;
esac
remove_own_work() { if [ $own_work = 1 ]; then rm -rf "$work"; fi; }
trap remove_own_work EXIT
rm -rf "$work" && mkdir -p "$work/run" && cp -r "$here/site" "$work/site" && mkdir -p "$work/site/out" "$work/site/cache" || exit 2
site=$(cd "$work/site" && pwd -P)
run=$work/run

# The install: the data directory emptied, then one generation written (the loader prefers the
# second whenever its file is there, so the first generation's run has none). The run leaves the
# data directory empty again, as a fresh build has it: a later test that writes one generation
# would otherwise find this run's other one carried over.
empty_data_dir() { find "$data_dir" -mindepth 1 -maxdepth 1 -exec rm -rf {} +; }
mkdir -p "$data_dir" && empty_data_dir || exit 2
trap 'empty_data_dir; remove_own_work' EXIT
if [ "$gen" = v1 ]; then files=v1,whitelist,script-rules,exclude; else files=all; fi
if ! out=$("$compiler" -q -o "$data_dir" --write "$files" "$rules" 2>&1) || [ -n "$out" ]; then
  echo "compile of $rules: $out"; exit 1
fi

cat > "$run/php.ini" <<EOF
zend_extension=opcache.so
opcache.enable=1
opcache.file_update_protection=0
extension=sockets.so
extension=ffi.so
ffi.enable=1
extension=$extension
sendmail_path=/bin/true
allow_url_include=0
display_errors=0
log_errors=1
error_reporting=E_ALL
EOF
# Pools: f_ (fresh: one request per worker) and w_ (warm), at the default and the strict level.
{
  printf '[global]\npid = %s\nerror_log = %s\ndaemonize = no\n' "$run/fpm.pid" "$run/fpm.log"
  for pool in f_default w_default f_strict w_strict; do
    level=0; [ "${pool#*_}" = strict ] && level=-1
    requests=0; [ "${pool%%_*}" = f ] && requests=1
    printf '[%s]\nlisten = %s\npm = static\npm.max_children = 1\npm.max_requests = %s\n' "$pool" "$run/$pool.sock" "$requests"
    printf 'php_admin_value[error_log] = %s\n' "$run/$pool.errors"
    printf 'php_admin_value[vrex.mode] = log\nphp_admin_value[vrex.warning] = 0\n'
    printf 'php_admin_value[vrex.min_level] = %s\nphp_admin_value[vrex.audit_log] = %s\n' "$level" "$run/$pool.audit"
  done
} > "$run/fpm.conf"

root_flag=(); [ "$(id -u)" = 0 ] && root_flag=(-R)
"$fpm" -n -c "$run/php.ini" -y "$run/fpm.conf" -F "${root_flag[@]}" > "$run/fpm.out" 2>&1 &
fpm_pid=$!
trap 'kill "$fpm_pid" 2>/dev/null; wait "$fpm_pid" 2>/dev/null; empty_data_dir; remove_own_work' EXIT
for _ in $(seq 300); do
  ready=1
  for pool in f_default w_default f_strict w_strict; do [ -S "$run/$pool.sock" ] || ready=0; done
  [ $ready = 1 ] && break
  kill -0 "$fpm_pid" 2>/dev/null || break
  sleep 0.1
done
if [ $ready != 1 ]; then echo "php-fpm did not start:"; cat "$run/fpm.out" "$run/fpm.log" 2>/dev/null; exit 1; fi

failed=0
declare -A row_ok row_family row_needs row_expect
families=()

# request POOL SCRIPT EXPECT ROW RUN: one request, checked against the match lines it added to the
# audit log (records of other events, such as a worker loading its rules, are not matches).
request() {
  local pool=$1 script=$2 expect=$3 row=$4 what=$5 log=$run/$1.audit
  local before=0
  [ -f "$log" ] && before=$(wc -l < "$log")
  env -i SCRIPT_FILENAME="$site/$script" SCRIPT_NAME="/$script" REQUEST_URI="/$script?$what" REQUEST_METHOD=GET \
    QUERY_STRING="$what" SERVER_PROTOCOL=HTTP/1.1 GATEWAY_INTERFACE=CGI/1.1 CONTENT_LENGTH=0 \
    timeout 30 "$cgi_fcgi" -bind -connect "$run/$pool.sock" > "$run/response" 2>&1 < /dev/null
  local status=$?
  local ids=""
  [ -f "$log" ] && ids=$(tail -n +"$((before + 1))" "$log" | jq -r 'select(.event == "match") | .rule_id' | sort -n | uniq | tr '\n' ' ')
  ids=${ids% }
  local ok=1
  if [ $status != 0 ]; then ok=0
  elif [ "$expect" = none ]; then [ -z "$ids" ] || ok=0
  else case " $ids " in *" $expect "*) ;; *) ok=0 ;; esac
  fi
  [ $ok = 1 ] || row_ok[$row]=0
  local verdict=PASS
  if [ $ok = 0 ]; then
    verdict=FAIL
    [ "${row_needs[$row]}" != - ] && case ",$pending," in *",${row_needs[$row]},"*) verdict="MISS (pending ${row_needs[$row]})" ;; esac
  fi
  echo "$verdict $gen $pool $what $script: expected $expect, logged [${ids}]$([ $status != 0 ] && echo " (cgi-fcgi status $status)")"
}

rows=()
while IFS=$'\t' read -r script level expect family needs; do
  case "$script" in ''|'#'*) continue ;; esac
  rows+=("$script"$'\t'"$level"$'\t'"$expect")
  row_ok[$script.$level]=1 row_family[$script.$level]=$family row_needs[$script.$level]=$needs row_expect[$script.$level]=$expect
  case " ${families[*]:-} " in *" ${family// /_} "*) ;; *) families+=("${family// /_}") ;; esac
done < "$here/expectations.tsv"

for pass in fresh warm-first warm-again warm-later; do
  for entry in "${rows[@]}"; do
    IFS=$'\t' read -r script level expect <<< "$entry"
    case $pass in fresh) pool=f_$level ;; *) pool=w_$level ;; esac
    # warm-again follows warm-first of the same script at once; warm-later comes after all others.
    [ $pass = warm-again ] && continue
    request "$pool" "$script" "$expect" "$script.$level" "$pass"
    [ $pass = warm-first ] && request "$pool" "$script" "$expect" "$script.$level" warm-again
  done
done

# Families x caught: a row counts as caught (or, for a legitimate script, as left alone) when every
# request of it passed.
echo
echo "| family | caught ($gen) |"
echo "|---|---|"
for f in "${families[@]}"; do
  total=0 caught=0 notes=""
  for row in "${!row_family[@]}"; do
    [ "${row_family[$row]// /_}" = "$f" ] || continue
    total=$((total + 1))
    verb=caught; [ "${row_expect[$row]}" = none ] && verb="left alone"
    needs=${row_needs[$row]}
    is_pending=0
    [ "$needs" != - ] && case ",$pending," in *",$needs,"*) is_pending=1 ;; esac
    if [ "${row_ok[$row]}" = 1 ]; then
      caught=$((caught + 1))
      if [ $is_pending = 1 ]; then
        echo "FAIL ${row%.*}: caught although capability \"$needs\" is listed as pending; take it off the list" >&2
        failed=1
      fi
    elif [ $is_pending = 1 ]; then
      notes+="${notes:+; }${row%.*} waits for \"$needs\""
    else
      failed=1
    fi
  done
  echo "| ${f//_/ } | $caught of $total $verb${notes:+ ($notes)} |"
done

kill "$fpm_pid" 2>/dev/null
wait "$fpm_pid" 2>/dev/null
trap - EXIT
empty_data_dir
remove_own_work
exit $failed
