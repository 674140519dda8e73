#!/bin/sh
# Folders include each other one way: a file may include headers of its own folder and of folders
# before it in this order, never of one after it. Prints every back edge and fails when there is one.
# Usage: include_order.sh SOURCE_DIR
set -eu
root=${1:?usage: include_order.sh SOURCE_DIR}
order="util shared-storage context db engine compiler tools cli"
rank() {
  i=0
  for f in $order; do
    [ "$f" = "$1" ] && { echo $i; return; }
    i=$((i + 1))
  done
  echo -1
}
bad=0
checked=0
for dir in $order; do
  [ -d "$root/$dir" ] || continue
  own=$(rank "$dir")
  for file in "$root/$dir"/*.cpp "$root/$dir"/*.h "$root/$dir"/*.c; do
    [ -f "$file" ] || continue
    checked=$((checked + 1))
    # '#include "FOLDER/NAME"' lines, with their line numbers
    grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]*/' "$file" | while IFS= read -r line; do
      target=$(printf '%s\n' "$line" | sed 's/^[0-9]*:[^"]*"\([^"/]*\)\/.*/\1/')
      r=$(rank "$target")
      if [ "$r" -gt "$own" ]; then
        echo "${file#"$root"/}:${line%%:*}: $dir includes $target, which comes after it (order: $order)"
      fi
    done
  done
done > "${TMPDIR:-/tmp}/include_order.$$"
if [ -s "${TMPDIR:-/tmp}/include_order.$$" ]; then
  cat "${TMPDIR:-/tmp}/include_order.$$"
  bad=1
fi
rm -f "${TMPDIR:-/tmp}/include_order.$$"
if [ "$checked" -eq 0 ]; then
  echo "no source files under $root"
  exit 1
fi
exit $bad
