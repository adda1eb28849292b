#!/bin/sh
# Runs every fuzz target of a build made with -DFSKTAPE_FUZZ=ON for a bounded time, FUZZ_JOBS
# (default 4) at once, each from its seed corpus (made afresh by fsktape_fuzz_seeds) and its own
# growing corpus. Fails when any target reports a crash, a leak, a hang, running out of memory
# or a sanitizer report; the reproducer is left in BUILD/fuzz-artifacts.
#
#   sh fuzz/run.sh BUILD [SECONDS]
set -u
build=${1:?usage: run.sh BUILD [SECONDS]}
seconds=${2:-60}
# Absolute paths: some targets change their working directory (the extractors write into it).
build=$(cd "$build" && pwd) || exit 1

seeds=$build/fuzz-seeds
corpora=$build/fuzz-corpus
logs=$build/fuzz-logs
artifacts=$build/fuzz-artifacts
rm -rf "$seeds" "$logs"
mkdir -p "$corpora" "$logs" "$artifacts"
"$build/fsktape_fuzz_seeds" "$seeds" || { echo "fuzz: cannot make the seed corpora"; exit 1; }

targets=$(cd "$build" && ls ./*_fuzz 2>/dev/null | sed 's|^\./||')
if [ -z "$targets" ]; then
  echo "fuzz: no fuzz targets in $build"
  exit 1
fi

# Reports the outcome of one finished target; sets failed when it did not run clean.
report() {
  t=$1
  if wait "$(cat "$logs/$t.pid")"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -n 1)
    echo "fuzz: $t clean, ${runs:-?} executions in ${seconds} s"
  else
    failed=1
    echo "fuzz: $t FAILED (log $logs/$t.log):"
    tail -n 40 "$logs/$t.log"
  fi
}

# FUZZ_JOBS targets run at once (each takes a core and up to a few hundred MB); the rest wait
# for the oldest to finish. A recording of a few seconds decodes in milliseconds, so an input
# that takes 10 s is a hang.
jobs=${FUZZ_JOBS:-4}
failed=0
running=""
for t in $targets; do
  case $t in
    decode_wav*) max_len=65552 ;;
    *) max_len=16384 ;;
  esac
  mkdir -p "$corpora/$t" "$seeds/$t"
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len="$max_len" \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$corpora/$t" "$seeds/$t" >"$logs/$t.log" 2>&1 &
  echo $! >"$logs/$t.pid"
  running="$running $t"
  set -- $running
  if [ $# -ge "$jobs" ]; then
    report "$1"
    shift
    running="$*"
  fi
done
for t in $running; do
  report "$t"
done
exit $failed
