# Shared parts of the virtual-machine tests, sourced by their scripts: find
# the tools and a kernel, build an initramfs root (busybox, kernel modules,
# programs with their loader and libraries), pack it, boot it under qemu and
# read the result markers from the console log.
#
# Settings a script may change before calling (defaults for x86-64 TCG):
#   VM_QEMU        the qemu system binary (qemu-system-x86_64)
#   VM_QEMU_ARGS   array: machine arguments (-accel tcg -cpu max -m 512: every
#                  instruction the emulator has, which clang's ThreadSanitizer
#                  runtime needs beyond qemu's default processor)
#   VM_CONSOLE     the kernel's console device (ttyS0)
#   VM_APPEND      more kernel command-line words (the init reads them from
#                  /proc/cmdline: one image can play several roles)
#   VM_BUSYBOX     a statically linked busybox (the host's)
#   VM_LDD         a command printing a program's libraries as ldd does (ldd)
#   VM_KERNEL, VM_MODULES   a kernel image and its /lib/modules/VERSION/kernel
#                  directory; found by vm_find_kernel when unset
#   VM_WHAT        what the test needs a machine for, in skip messages
#
# Every function returns non-zero on failure; vm_unavailable ends the script.

VM_QEMU=${VM_QEMU:-qemu-system-x86_64}
if ! declare -p VM_QEMU_ARGS >/dev/null 2>&1; then
  VM_QEMU_ARGS=(-accel tcg -cpu max -m 512)
fi
VM_CONSOLE=${VM_CONSOLE:-ttyS0}
VM_LDD=${VM_LDD:-ldd}
VM_WHAT=${VM_WHAT:-the tests}

# No machine can be had on this host: a skip (77), or a failure under CI.
vm_unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: no virtual machine for $VM_WHAT: $*" >&2
    exit 1
  fi
  echo "SKIP: no virtual machine for $VM_WHAT: $*"
  exit 77
}

# qemu, a static busybox and cpio, or the script ends as unavailable.
vm_require_tools() {
  command -v "$VM_QEMU" >/dev/null || vm_unavailable "$VM_QEMU not installed"
  VM_BUSYBOX=${VM_BUSYBOX:-$(command -v busybox)} ||
    vm_unavailable "busybox not installed (package busybox-static)"
  [ -n "$VM_BUSYBOX" ] || vm_unavailable "busybox not installed (package busybox-static)"
  command -v cpio >/dev/null || vm_unavailable "cpio not installed"
  # ldd succeeds only for a dynamically linked program.
  if ldd "$VM_BUSYBOX" >/dev/null 2>&1; then
    vm_unavailable "$VM_BUSYBOX is not statically linked (package busybox-static)"
  fi
}

# vm_find_kernel MODULE...: the newest /boot/vmlinuz-* whose module tree has
# every MODULE (paths below kernel/, without .ko), into VM_KERNEL and
# VM_MODULES, unless both are set already.
vm_find_kernel() {
  if [ -z "${VM_KERNEL:-}" ] || [ -z "${VM_MODULES:-}" ]; then
    local image dir mod found
    VM_KERNEL=
    for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -rV); do
      dir=/lib/modules/${image#/boot/vmlinuz-}/kernel
      found=1
      for mod in "$@"; do
        ls "$dir/$mod".ko* >/dev/null 2>&1 || { found=; break; }
      done
      if [ -n "$found" ]; then
        VM_KERNEL=$image VM_MODULES=$dir
        break
      fi
    done
    [ -n "$VM_KERNEL" ] || vm_unavailable "no /boot/vmlinuz-* with the modules $* (package linux-image-amd64)"
  fi
  [ -r "$VM_KERNEL" ] || vm_unavailable "$VM_KERNEL is not readable"
}

# vm_root ROOT: a fresh image root with busybox and the usual directories.
vm_root() {
  rm -rf "$1" && mkdir -p "$1"/{bin,dev,proc,sys,tmp,modules,tests,libs} &&
    cp "$VM_BUSYBOX" "$1/bin/busybox" && : >"$1/env"
}

# vm_add_modules ROOT MODULE...: the modules (paths below VM_MODULES) in
# load order, decompressed so that busybox insmod can load them.
vm_add_modules() {
  local root=$1 mod src dst n
  shift
  n=$(ls "$root/modules" | wc -l)
  for mod in "$@"; do
    src=$(ls "$VM_MODULES/$mod".ko* 2>/dev/null | head -n 1)
    [ -n "$src" ] || vm_unavailable "module $mod missing under $VM_MODULES"
    dst=$root/modules/$(printf '%02d' "$n")-$(basename "$mod").ko
    case $src in
      *.xz) xz -dc "$src" >"$dst" ;;
      *.zst) zstd -qdc "$src" >"$dst" ;;
      *.gz) gzip -dc "$src" >"$dst" ;;
      *) cp "$src" "$dst" ;;
    esac || return 1
    n=$((n + 1))
  done
}

# vm_add_program ROOT PROGRAM [DIR]: the program into ROOT/DIR (default
# tests), its dynamic loader at its own path and every library it loads into
# ROOT/libs, which the init script puts on the library path (a program
# kept in a directory of its own need not find its libraries through its run
# path).
vm_add_program() {
  local root=$1 prog=$2 dir=${3:-tests} listing file
  mkdir -p "$root/$dir" && cp "$prog" "$root/$dir/" || return 1
  listing=$($VM_LDD "$prog") || return 1
  for file in $(awk '$1 ~ /^\// { print $1 }' <<<"$listing"); do
    [ -e "$root$file" ] || { mkdir -p "$root$(dirname "$file")" && cp -L "$file" "$root$file"; } || return 1
  done
  for file in $(awk '$2 == "=>" && $3 ~ /^\// { print $3 }' <<<"$listing"); do
    [ -e "$root/libs/$(basename "$file")" ] || cp -L "$file" "$root/libs/" || return 1
  done
}

# vm_add_env ROOT VARIABLE...: the variables set here are exported in the
# machine too (sanitizer settings of the calling test preset, for example).
vm_add_env() {
  local root=$1 var
  shift
  for var in "$@"; do
    [ -n "${!var:-}" ] && printf 'export %s=%q\n' "$var" "${!var}" >>"$root/env"
  done
  return 0
}

# vm_init ROOT < BODY: writes ROOT/init, which mounts the usual file systems
# (not /tmp: a build tree under /tmp is part of the image when its programs
# keep their paths, and the image is in memory and writable already),
# loads the modules, brings lo up, reads ROOT/env, runs BODY (shell text,
# expanded already) and powers the machine off.
vm_init() {
  {
    cat <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin GTEST_COLOR=no LD_LIBRARY_PATH=/libs
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in /modules/*.ko; do [ -e "$m" ] || continue; insmod "$m" || echo "insmod $m failed"; done
ip link set lo up
. /env
INIT
    cat
    echo 'poweroff -f'
  } >"$1/init" && chmod +x "$1/init"
}

# vm_pack ROOT IMAGE: the root as a newc cpio archive.
vm_pack() {
  (cd "$1" && find . | cpio -o -H newc --quiet >"$2")
}

# vm_boot LIMIT IMAGE LOG [QEMU-ARGUMENT...]: boots the image with the kernel
# and waits until the machine powers off or LIMIT seconds have passed; the
# console goes to LOG. Returns qemu's status (124 or 137 on time-out). Run it
# in the background to boot several machines at once.
vm_boot() {
  local limit=$1 image=$2 log=$3
  shift 3
  timeout --kill-after=5 "$limit" "$VM_QEMU" "${VM_QEMU_ARGS[@]}" -nographic -no-reboot -nic none \
    -kernel "$VM_KERNEL" -initrd "$image" -append "console=$VM_CONSOLE quiet panic=-1${VM_APPEND:+ $VM_APPEND}" \
    "$@" </dev/null >"$log" 2>&1
}

# vm_marker LOG MARKER: the text after the last "MARKER " line of the console
# log (empty when there is none).
vm_marker() {
  tr -d '\r' <"$1" | sed -n "s/^$2 \(.*\)\$/\1/p" | tail -n 1
}

# vm_wait_marker LOG MARKER LIMIT: waits at most LIMIT seconds for a
# "MARKER " line in the console log; prints its text and returns 0, or
# returns 1 on time-out.
vm_wait_marker() {
  local log=$1 marker=$2 deadline=$(($(date +%s) + $3)) text
  while :; do
    text=$(vm_marker "$log" "$marker")
    [ -n "$text" ] && { echo "$text"; return 0; }
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# vm_console LOG: the console log without carriage returns.
vm_console() {
  tr -d '\r' <"$1"
}

# vm_free_udp_port: a UDP port on 127.0.0.1 that no socket is bound to now.
vm_free_udp_port() {
  local port used
  used=$(awk 'NR > 1 { split($2, a, ":"); print a[2] }' /proc/net/udp /proc/net/udp6 2>/dev/null)
  while :; do
    port=$((20000 + RANDOM % 40000))
    grep -qix "$(printf '%04x' "$port")" <<<"$used" || { echo "$port"; return 0; }
  done
}

# vm_run_cases MARKER CASE-LIMIT: init script text that runs, for every line
# "PROGRAM FILTER" of /tests/cases, each case the GoogleTest filter selects
# as its own process (at most CASE-LIMIT seconds, so that a hanging case
# leaves time for the others); prints "MARKER-CASE STATUS CASE" for each and
# "MARKER STATUS" at the end. A filter other than "*" names its cases one by
# one: when one of them is missing (renamed, say) that is a failure too.
vm_run_cases() {
  cat <<CASES
status=0
while read -r prog filter; do
  cases=\$("\$prog" --gtest_list_tests --gtest_filter="\$filter" | awk '/^[^ ]/ { suite = \$1 } /^  / { print suite \$1 }')
  found=\$(echo "\$cases" | grep -c .)
  if [ "\$found" -eq 0 ] || { [ "\$filter" != "*" ] && [ "\$found" -ne "\$(echo "\$filter" | tr ':' '\n' | wc -l)" ]; }; then
    echo "$1-CASE 1 \$prog has \$found of the cases \$filter"
    status=1
  fi
  for case in \$cases; do
    timeout $2 "\$prog" --gtest_filter="\$case" --gtest_brief=1
    rc=\$?
    echo "$1-CASE \$rc \$case"
    [ "\$rc" -eq 0 ] || status=1
  done
done </tests/cases
echo "$1 \$status"
CASES
}

# vm_boot_and_report LIMIT IMAGE LOG MARKER WHAT [QEMU-ARGUMENT...]: boots
# the image (vm_boot) and reports on the cases WHAT names: the console and a
# FAIL line when a case failed or no "MARKER STATUS" line came, else the
# case lines and a PASS line. Returns 0 when every case passed.
vm_boot_and_report() {
  local limit=$1 image=$2 log=$3 marker=$4 what=$5 start qemu_status elapsed result
  shift 5
  start=$(date +%s)
  vm_boot "$limit" "$image" "$log" "$@"
  qemu_status=$?
  elapsed=$(($(date +%s) - start))
  result=$(vm_marker "$log" "$marker")
  if [ -z "$result" ]; then
    vm_console "$log"
    if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
      echo "FAIL: no result from the virtual machine within ${limit}s"
    else
      echo "FAIL: the virtual machine ended (status $qemu_status) without a result"
    fi
    return 1
  fi
  if [ "$result" != 0 ]; then
    vm_console "$log"
    echo "FAIL: $what failed in the virtual machine (${elapsed}s with boot)"
    return 1
  fi
  vm_console "$log" | grep -a "^$marker-CASE "
  echo "PASS: $what in the virtual machine (${elapsed}s with boot, kernel ${VM_KERNEL##*/vmlinuz-})"
}
