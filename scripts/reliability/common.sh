# Shared by the logging reliability scripts: the build to use, a scratch
# directory and a throw-away RSA-4096 file key.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${VEXA_BUILD:-$here/../../build/default}
load=$build/tests/log_load
logread=$build/tools/vexa-logread/vexa-logread
for bin in "$load" "$logread"; do
  [ -x "$bin" ] || { echo "missing $bin: build first (cmake --preset default && cmake --build --preset default)"; exit 2; }
done
command -v openssl >/dev/null || { echo "needs the openssl command (apt-get install openssl)"; exit 2; }
work=$(mktemp -d /tmp/vexa-reliability.XXXXXX)
trap 'rm -rf "$work"' EXIT
openssl genrsa -out "$work/key.pem" 4096 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$work/pub.pem" 2>/dev/null
check() { awk -v threads="$1" -v lines="$2" -v mode="$3" -f "$here/check-log-lines.awk"; }
# Prints the lines of the log files given (vexa-logread arguments). A record cut
# short at the end of a file is what a kill -9 in the middle of a write
# leaves (the lines of that write were still queued), and an empty file what
# it leaves between truncating the next file of the rotation and writing its
# key; anything else the reader reports is a fault.
readback() {
  local status=0
  "$logread" -k "$work/key.pem" "$@" 2> "$work/logread.err" || status=$?
  if [ "$status" -ne 0 ] && grep -v -e 'write cut short' -e ': empty file, no key and no records' "$work/logread.err" | grep -q .; then
    echo "FAULT: vexa-logread exited $status:" >&2
    cat "$work/logread.err" >&2
    return 1
  fi
  sed 's/^/  reader: /' "$work/logread.err" >&2
}
# Checks the files of base $1 one by one against $2 threads of $3 lines
# (subset mode: the order across files is the rotation's, which file times
# alone cannot always tell), and that no line is in two of them.
check_files() {
  local f
  for f in "$1"[0-9]*; do
    readback "$f" | check "$2" "$3" subset > /dev/null || { echo "FAULT in $f"; return 1; }
  done
  local twice
  twice=$(readback -b "$1" | grep -o ' t=[0-9]* n=[0-9]* ' | sort | uniq -d | head -3)
  [ -z "$twice" ] || { echo "FAULT: lines in two files: $twice"; return 1; }
  echo "ok: $(readback -b "$1" | wc -l) lines in $(ls "$1"[0-9]* | wc -l) files checked"
}
