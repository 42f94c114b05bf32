# Checks log lines written by tests/log_load (one per input line, as
# standard output or vexa-logread print them):
#   awk -v threads=T -v lines=N -v mode=all|subset -f check-log-lines.awk
# mode=all:    every line of every thread once, whole, in each thread's order
#              (the standard-output sink);
# mode=subset: only lines that were logged, whole, each at most once, in each
#              thread's order (the file sink, which may drop lines).
# Prints a summary; exits 1 on the first fault.
function fail(msg) {
  printf "FAULT line %d: %s: %s\n", NR, msg, $0
  failed = 1
  exit 1
}
BEGIN {
  for (t = 0; t < threads; t++) next_n[t] = 0
  count = 0
}
{
  if ($0 !~ /^[VLMHE] +[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9] [0-9]+ t=[0-9]+ n=[0-9]+ x* \[log_load\.cpp:[0-9]+\]$/)
    fail("not a whole log line")
  match($0, / t=[0-9]+ /); t = substr($0, RSTART + 3, RLENGTH - 4) + 0
  match($0, / n=[0-9]+ /); n = substr($0, RSTART + 3, RLENGTH - 4) + 0
  if (t >= threads || n >= lines) fail("never logged")
  if (mode == "all" && n != next_n[t]) fail("expected n=" next_n[t] " for t=" t)
  if (mode != "all" && n < next_n[t]) fail("twice or out of order for t=" t)
  next_n[t] = n + 1
  count++
}
END {
  if (failed) exit 1
  if (mode == "all") {
    for (t = 0; t < threads; t++) if (next_n[t] != lines) { printf "FAULT: t=%d ended at n=%d of %d\n", t, next_n[t], lines; exit 1 }
  }
  printf "ok: %d lines checked (%s, %d threads x %d lines)\n", count, mode, threads, lines
}
