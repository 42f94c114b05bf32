#!/usr/bin/env bash
# Every installed program starts from the prefix it was installed into,
# with no LD_LIBRARY_PATH: -h and --help print its usage on standard output
# with exit status 0, and a program whose usage offers --version prints the
# library's version.
#
#   check-tools.sh BINDIR VERSION PROGRAM...
set -uo pipefail
bindir=$1 version=$2
shift 2
err=$(mktemp)
trap 'rm -f "$err"' EXIT
status=0
for prog in "$@"; do
  path=$bindir/$prog
  for option in -h --help; do
    help=$(env -u LD_LIBRARY_PATH "$path" "$option" 2>"$err")
    rc=$?
    if [ "$rc" -ne 0 ] || [ -z "$help" ]; then
      echo "FAIL: $path $option exited $rc with '${help:0:80}' on standard output; standard error: $(cat "$err")"
      status=1
      continue 2
    fi
  done
  if [[ $help == *--version* ]]; then
    got=$(env -u LD_LIBRARY_PATH "$path" --version 2>&1)
    rc=$?
    if [ "$rc" -ne 0 ] || [[ $got != *"$version"* ]]; then
      echo "FAIL: $path --version exited $rc and printed '$got', not version $version"
      status=1
      continue
    fi
  fi
  echo "ok: $prog"
done
exit $status
