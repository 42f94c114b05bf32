#!/usr/bin/env bash
# Cuts the power of a machine that writes the encrypted log and reads back
# what its disk kept. Each cut: a virtual machine with a virtio disk (a raw
# image made with mkfs.ext4 here) runs powercut_writer, which logs numbered
# lines at a steady rate and prints the time of every hundredth line on the
# console; at a random moment qemu is killed with SIGKILL, so that what the
# guest's page cache held is lost as in a power cut; a second boot mounts
# the disk and reads every log file with vexa-logread. Each cut must show:
#   - every complete record read and authenticated, and only the writer's
#     lines, in order, without a gap, in every file and across the set;
#   - a problem (a record cut short, zeros to the end, an empty file) only in
#     the live file, the one being written at the cut; every other file
#     whole and not emptied;
#   - lines lost at most those of the last sync interval (1 s) plus 200 ms.
#
#   run-powercut.sh WORKDIR POWERCUT_WRITER VEXA_LOGREAD
#
# VEXA_PC_CUTS cuts (default 10), VEXA_PC_PARALLEL machines at once (the
# number of processors, at most 10),
# VEXA_PC_RATE lines a second (2000), VEXA_PC_SEED for the cut times.
# Exit status: 0 when every cut passed, 1 when one failed, 77 (skipped)
# when no virtual machine can be had, except under CI=true, a failure then.
set -uo pipefail

work=$1
writer=$2
logread=$3
cuts=${VEXA_PC_CUTS:-10}
parallel=${VEXA_PC_PARALLEL:-$(($(nproc) > 10 ? 10 : $(nproc)))}
rate=${VEXA_PC_RATE:-2000}
seed=${VEXA_PC_SEED:-$$}
window_ms=1200  # the sync interval plus 200 ms
file_kib=(64 512)  # log file sizes, taken in turn by the cuts
boot_limit=60

VM_WHAT="the power-cut test"
VM_QEMU_ARGS=(-accel tcg -m 256)
. "$(dirname "$0")/vm-lib.sh"

vm_require_tools
command -v mkfs.ext4 >/dev/null || vm_unavailable "mkfs.ext4 not installed (package e2fsprogs)"
command -v openssl >/dev/null || vm_unavailable "openssl not installed"
modules=(drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev
         drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci drivers/block/virtio_blk
         lib/crc16 fs/mbcache crypto/crc32c_generic fs/jbd2/jbd2 fs/ext4/ext4)
vm_find_kernel "${modules[@]}"

rm -rf "$work"
mkdir -p "$work" || exit 1
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$work/key.pem" 2>/dev/null &&
  openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem" || { echo "FAIL: no RSA key"; exit 1; }
disk=$work/disk.img
truncate -s 32M "$disk" && mkfs.ext4 -q -F "$disk" || { echo "FAIL: mkfs.ext4"; exit 1; }

# make_image NAME < BODY: the image of one boot; the writer's and the
# reader's differ only in what their init script runs.
make_image() {
  local root=$work/root-$1
  vm_root "$root" && vm_add_modules "$root" "${modules[@]}" && vm_add_program "$root" "$writer" &&
    vm_add_program "$root" "$logread" && cp "$work/pub.pem" "$work/key.pem" "$root/tests/" &&
    vm_init "$root" && vm_pack "$root" "$work/$1.cpio"
}
# Each body begins with an empty line: the firmware leaves the console's
# line unfinished, and the markers must begin a line. Small files make the
# cuts meet rotations and wraps often, files longer than the sync interval
# leave the loss to the interval.
for kib in "${file_kib[@]}"; do
  make_image "write-$kib" <<BODY || { echo "FAIL: cannot build the writer's image"; exit 1; }
echo
mkdir -p /mnt && mount -t ext4 /dev/vda /mnt || echo "VEXA-PC-ERROR mount"
/tests/powercut_writer /tests/pub.pem /mnt/vexad.log $rate $kib
echo "VEXA-PC-ERROR writer ended"
BODY
done
make_image read <<'BODY' || { echo "FAIL: cannot build the reader's image"; exit 1; }
echo
mkdir -p /mnt && mount -t ext4 /dev/vda /mnt || echo "VEXA-PC-ERROR mount"
for i in 0 1 2 3; do
  f=/mnt/vexad.log$i
  [ -e "$f" ] || continue
  /tests/vexa-logread -k /tests/key.pem "$f" >/tmp/out 2>/tmp/err
  rc=$?
  # count, first and last number, gaps, lines not of the writer
  summary=$(awk '
    { if (match($0, /^H [0-9:.]+ [0-9]+ n=[0-9]+ p+ \[powercut_writer.cpp:[0-9]+\]$/) == 0) { bad++; next }
      match($0, /n=[0-9]+/); n = substr($0, RSTART + 2, RLENGTH - 2) + 0
      if (count > 0 && n != last + 1) gaps++
      if (count == 0) first = n
      last = n; count++ }
    END { printf "%d %d %d %d %d", count, count ? first : -1, count ? last : -1, gaps, bad }' /tmp/out)
  echo "VEXA-PC-FILE $i $(wc -c <"$f") $rc $summary"
  sed "s/^/VEXA-PC-ERR $i /" /tmp/err
done
umount /mnt
echo "VEXA-PC-DONE"
BODY

# cut K DELAY_MS KIB: boots the writer with files of KIB KiB, kills it
# DELAY_MS after it started, boots the reader. Leaves the console logs in
# cut-K/.
cut() {
  local k=$1 delay_ms=$2 kib=$3 dir=$work/cut-$k
  mkdir -p "$dir" && cp --sparse=always "$disk" "$dir/disk.img" || return 1
  local drive=(-drive "file=$dir/disk.img,format=raw,if=virtio,cache=unsafe")
  : >"$dir/write.log"
  # (The shell's word on the killed machine is not wanted.)
  { vm_boot "$boot_limit" "$work/write-$kib.cpio" "$dir/write.log" "${drive[@]}" -pidfile "$dir/qemu.pid"; } 2>/dev/null &
  local boot=$!
  if vm_wait_marker "$dir/write.log" VEXA-PC-START "$boot_limit" >/dev/null; then
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    kill -KILL "$(cat "$dir/qemu.pid")"
  fi
  wait "$boot"
  vm_boot "$boot_limit" "$work/read.cpio" "$dir/read.log" "${drive[@]}"
  rm -f "$dir/disk.img"
}

# check K DELAY_MS KIB: judges cut K from its two console logs; prints one
# line and returns non-zero on a failure.
check() {
  local k=$1 delay=$2 kib=$3 dir=$work/cut-$k
  vm_console "$dir/write.log" >"$dir/write.txt"
  vm_console "$dir/read.log" >"$dir/read.txt"
  if ! grep -q '^VEXA-PC-START' "$dir/write.txt"; then
    echo "cut $k: FAIL: the writer did not start"; cat "$dir/write.txt"; return 1
  fi
  if ! grep -q '^VEXA-PC-DONE' "$dir/read.txt" || grep -q '^VEXA-PC-ERROR' "$dir/write.txt" "$dir/read.txt"; then
    echo "cut $k: FAIL: the reader did not finish"; cat "$dir/write.txt" "$dir/read.txt"; return 1
  fi
  awk -v k="$k" -v delay="$delay" -v kib="$kib" -v window="$window_ms" -v files=4 '
    FILENAME ~ /write.txt$/ && $1 == "VEXA-PC-LINE" { cn[nc] = $2; ct[nc] = $3; nc++; next }
    FILENAME ~ /read.txt$/ && $1 == "VEXA-PC-FILE" {
      i = $2; present[i] = 1; size[i] = $3; rc[i] = $4; count[i] = $5; first[i] = $6; last[i] = $7
      if ($8 > 0) fail = fail sprintf(" file %d has %d gaps;", i, $8)
      if ($9 > 0) fail = fail sprintf(" file %d has %d lines the writer did not log;", i, $9)
      next }
    FILENAME ~ /read.txt$/ && $1 == "VEXA-PC-ERR" { i = $2; $1 = ""; $2 = ""; err[i] = err[i] $0 ";"; next }
    END {
      newest = -1
      for (i = 0; i < files; i++) if (present[i] && count[i] > 0 && (newest < 0 || last[i] > last[newest])) newest = i
      # The live file: one the rotation opened and nothing reached yet, or the newest.
      live = newest < 0 ? 0 : newest
      nxt = (live + 1) % files
      if (newest >= 0 && present[nxt] && count[nxt] == 0) live = nxt
      # The first file and its key are on the disk before the first line.
      if (!present[0]) fail = fail " no log file at all;"
      for (i = 0; i < files; i++) {
        if (!present[i] || i == live) continue
        if (rc[i] != 0 || err[i] != "") fail = fail sprintf(" file %d (not live) damaged:%s;", i, err[i])
        if (count[i] == 0) fail = fail sprintf(" file %d (not live) empty;", i)
      }
      if (present[live] && err[live] != "" && err[live] !~ /cut short|empty file/)
        fail = fail sprintf(" live file %d:%s;", live, err[live])
      # Across the set, oldest first: each file goes on where the one before ended.
      for (i = 0; i < files; i++) {
        if (!present[i] || count[i] == 0) continue
        for (j = 0; j < files; j++) {
          if (j == i || !present[j] || count[j] == 0 || first[j] < first[i]) continue
          if (first[j] <= last[i]) fail = fail sprintf(" files %d and %d overlap;", i, j)
        }
        if (i != newest) {
          nextf = -1
          for (j = 0; j < files; j++) if (present[j] && count[j] > 0 && first[j] > last[i] && (nextf < 0 || first[j] < first[nextf])) nextf = j
          if (nextf >= 0 && first[nextf] != last[i] + 1) fail = fail sprintf(" lines %d to %d missing between files %d and %d;", last[i] + 1, first[nextf] - 1, i, nextf)
        }
      }
      kept = newest < 0 ? -1 : last[newest]
      # Time of the last kept line, from the console times around it.
      tk = 0
      for (c = 0; c < nc; c++) if (cn[c] <= kept) { tk = ct[c] + (kept - cn[c]) * 1000 / '"$rate"' }
      tlast = nc > 0 ? ct[nc - 1] : 0
      lost_ms = nc > 0 && cn[nc - 1] > kept ? tlast - tk : 0
      lost = nc > 0 && cn[nc - 1] > kept ? cn[nc - 1] - kept : 0
      if (lost_ms > window) fail = fail sprintf(" %d lines (%d ms) lost, more than %d ms;", lost, lost_ms, window)
      shown = nc > 0 ? cn[nc - 1] : -1
      verdict = fail == "" ? ": ok" : ": FAIL:" fail
      printf "cut %d at %d ms, files of %d KiB: console to line %d at %d ms, disk to line %d, lost %d lines (%d ms), live file %d%s\n",
        k, delay, kib, shown, tlast, kept, lost, lost_ms, live, verdict
      exit fail == "" ? 0 : 1
    }' "$dir/write.txt" "$dir/read.txt"
}

RANDOM=$seed
delays=()
for ((k = 0; k < cuts; k++)); do delays+=($((500 + RANDOM % 5500))); done
echo "seed $seed, $cuts cuts, $parallel at once, $rate lines/s, accelerator ${VM_QEMU_ARGS[1]}"
start=$(date +%s)
running=0
for ((k = 0; k < cuts; k++)); do
  cut "$k" "${delays[$k]}" "${file_kib[$((k % ${#file_kib[@]}))]}" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
elapsed=$(($(date +%s) - start))

failed=0
for ((k = 0; k < cuts; k++)); do
  check "$k" "${delays[$k]}" "${file_kib[$((k % ${#file_kib[@]}))]}" || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "FAIL: a power cut lost more than it may or damaged the log (${elapsed}s for $cuts cuts)"
  exit 1
fi
echo "PASS: $cuts power cuts (${elapsed}s, kernel ${VM_KERNEL#/boot/vmlinuz-})"
exit 0
