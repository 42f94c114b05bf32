#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh build demo), builds the
# example daemon vexad-monitor, its client vexa-cli and the log reader
# vexa-logread in build/example, and runs a demonstration in a private
# network namespace: the daemon starts with a freshly generated key pair,
# sees link, address and rule changes, answers the client (a listing in
# parts, JSON), applies an address asked for, stops on SIGTERM, and its
# encrypted log is printed.
# Exits 0 only if every step did what it should. The demonstration needs
# root (network namespaces); without it, that part runs through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
# A build of its own without tests and benchmarks, which need packages the
# demonstration does not.
build=$repo/build/example

if [ "${1:-}" != "--demo-only" ]; then
  ./scripts/install-deps.sh build demo
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target vexad-monitor vexa-cli vexa-logread
  if [ "$(id -u)" -ne 0 ]; then
    echo "the demonstration needs root for its network namespace: running it through sudo"
    exec sudo "$0" --demo-only
  fi
fi

daemon=$build/examples/vexad-monitor/vexad-monitor
cli=$build/examples/vexad-monitor/vexa-cli
logread=$build/tools/vexa-logread/vexa-logread
ns=vexa-demo-$$
work=$(mktemp -d /tmp/vexa-demo.XXXXXX)
sock=$work/monitor.sock
pid=

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n==> %s\n' "$*"; }
fail() {
  printf '\nFAILED: %s\n' "$*" >&2
  if [ -f "$work/daemon.out" ]; then
    echo "--- the daemon's output:" >&2
    cat "$work/daemon.out" >&2
  fi
  exit 1
}

# Asks the daemon until its answer contains the text (kernel notifications
# reach it asynchronously), for at most 20 s; prints the last answer.
expect_answer() {
  local text=$1
  shift
  local answer=
  for _ in $(seq 200); do
    answer=$("$cli" -s "$sock" "$@" 2>&1) && [[ $answer == *"$text"* ]] && break
    answer=
    sleep 0.1
  done
  [ -n "$answer" ] || fail "'vexa-cli $*' never showed '$text'"
  printf '$ vexa-cli %s\n%s\n' "$*" "$answer"
}

step "a development key pair in $work (never kept)"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$work/key.pem" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$work/pub.pem" 2>/dev/null
echo "private key $work/key.pem, public key $work/pub.pem"

step "network namespace $ns"
ip netns add "$ns"
ip -n "$ns" link set lo up

step "starting vexad-monitor in $ns"
ip netns exec "$ns" "$daemon" -s "$sock" -k "$work/pub.pem" -f "$work/vexad.log" >"$work/daemon.out" 2>&1 &
pid=$!
expect_answer "links" stats
ls -l "$sock"

step "changes made to the kernel: a veth pair, addresses, rules"
set -x
ip -n "$ns" link add veth0 type veth peer name veth1
ip -n "$ns" link set veth0 up
ip -n "$ns" addr add 10.200.0.1/24 dev veth0
ip -n "$ns" -6 addr add fd00:200::1/64 dev veth0 nodad
ip -n "$ns" rule add fwmark 0x1/0xff table 100 priority 16000
ip -n "$ns" rule add table 200 priority 300
{ set +x; } 2>/dev/null

step "what the daemon saw"
expect_answer " veth0 up" links
expect_answer "veth0 inet 10.200.0.1/24" addrs
expect_answer "fd00:200::1/64" addrs veth0
expect_answer "priority 16000 table 100 fwmark 0x1/0xff" rules
expect_answer "3" count links
expect_answer "rule-new" stats

step "a long listing comes in parts: vexa-cli follows them"
for i in $(seq 0 29); do echo "link add m$i type veth peer name n$i"; done >"$work/links.batch"
ip -n "$ns" -batch "$work/links.batch"
expect_answer "63" count links
kernel_links=$(ip -n "$ns" -o link show | wc -l)
shown_links=$("$cli" -s "$sock" links | wc -l)
[ "$kernel_links" -eq "$shown_links" ] || fail "vexa-cli links printed $shown_links links, the kernel has $kernel_links"
echo "vexa-cli links printed all $shown_links links (an answer holds about 25), the last ones:"
"$cli" -s "$sock" links | tail -n 3

step "answers as JSON"
json=$("$cli" -s "$sock" --json rules) || fail "vexa-cli --json rules failed"
printf '$ vexa-cli --json rules\n%s\n' "$json"
[[ $json == '[{"family":"inet","priority":'* ]] || fail "unexpected JSON: $json"
expect_answer '"links":63' --json stats

step "an address applied through the daemon"
expect_answer "added 10.200.0.2/24 to veth0" addr add veth0 10.200.0.2/24
kernel=$(ip -n "$ns" -o addr show dev veth0)
[[ $kernel == *"inet 10.200.0.2/24"* ]] || fail "the kernel does not have 10.200.0.2/24: $kernel"
echo "the kernel has it: $(ip -n "$ns" -o -4 addr show dev veth0 | grep -o 'inet 10.200.0.2/24')"
expect_answer "veth0 inet 10.200.0.2/24" addrs veth0

step "a bad request is refused"
if refused=$("$cli" -s "$sock" addr add nosuch0 10.1.1.1/24 2>&1); then
  fail "a request for a missing interface was taken: $refused"
fi
printf '$ vexa-cli addr add nosuch0 10.1.1.1/24\n%s\n' "$refused"
[[ $refused == *"no interface 'nosuch0'"* ]] || fail "unexpected refusal: $refused"

step "stopping the daemon with SIGTERM"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the daemon exited with status $status"
echo "exit status 0"

step "the decrypted log: vexa-logread -k key.pem -b $work/vexad.log"
log=$("$logread" -k "$work/key.pem" -b "$work/vexad.log") || fail "vexa-logread failed: $log"
printf '%s\n' "$log"
for want in "veth0 changed: up" "addr added inet 10.200.0.2/24" "rule added inet priority 16000" \
            "request 'addr add veth0 10.200.0.2/24'" "vexad-monitor stopped (status 0)"; do
  [[ $log == *"$want"* ]] || fail "the log lacks '$want'"
done

printf '\ndemonstration passed: every step did what it should\n'
