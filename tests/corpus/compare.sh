#!/bin/bash
# Proves that two fsktape binaries behave the same: generates the output-comparison corpus once
# (recordings composed by OLD_BIN, treated with sox; odd WAVs, tape images, programs and texts;
# failing command lines), runs both binaries on every case (recordings with and without
# -matched), each case in a fresh directory, and compares every file each run leaves (name and
# bytes), standard output, standard error and the exit status.
#
#   tests/corpus/compare.sh OLD_BIN NEW_BIN [WORKDIR]
#
# It prints one line per case that differs, saying what differs (status, stdout, stderr, which
# files), with a short diff of standard error below it, then "N cases, all identical" or
# "K of N cases differ". Exit status 0 only when all cases are identical; 1 when some differ;
# 2 on a usage or set-up error.
#
# WORKDIR keeps the corpus (inputs/, cases), both runs (runs/old, runs/new: per case stdout,
# stderr, status, the listing `files` and the run directory) and the log. Given again with the
# same OLD_BIN and corpus scripts, it reuses the corpus and the old run, and reruns only
# NEW_BIN: the quick loop while reshaping code. Without WORKDIR a temporary one is made and
# removed again when all cases are identical. The old binary's own oddities (a crash, a
# timeout, a status above 1) are listed as notes at the end.
#
# Environment: CORPUS_JOBS (cases run at once, default 4), CORPUS_TIMEOUT (seconds per case,
# default 120), CORPUS_MIN_FREE_MB (free space needed to start, default 3000), CXX (compiler
# for the corpus generator when FSKTAPE_CORPUS_GEN does not name a built fsktape_corpus_gen),
# ASAN_OPTIONS and UBSAN_OPTIONS (passed to the runs).
#
# Needs bash, sox, GNU coreutils and findutils, and a C++20 compiler or a built generator.
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: tests/corpus/compare.sh OLD_BIN NEW_BIN [WORKDIR]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
for b in "$1" "$2"; do
  [ -x "$b" ] && [ -f "$b" ] || { echo "compare.sh: $b is not an executable" >&2; exit 2; }
done
old=$(readlink -f "$1")
new=$(readlink -f "$2")
temporary=0
if [ $# -eq 3 ]; then
  mkdir -p "$3"
  work=$(cd "$3" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/fsktape-corpus.XXXXXX")
  temporary=1
fi
export LC_ALL=C
start=$(date +%s)

# A full disk would cut outputs short and show as differences, so make sure of room first: the
# corpus and two runs take about 1.5 GB.
free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((${CORPUS_MIN_FREE_MB:-3000} * 1024)) ]; then
  echo "compare.sh: only $((free_kb / 1024)) MB free in $work; ${CORPUS_MIN_FREE_MB:-3000} MB needed (CORPUS_MIN_FREE_MB)" >&2
  exit 2
fi

# The corpus and the old run are reused while the old binary and the scripts that make and run
# the corpus are the same.
key=$(cat "$old" "$here/generate.sh" "$here/corpus_gen.cpp" "$here/run.sh" ${FSKTAPE_CORPUS_GEN:+"$FSKTAPE_CORPUS_GEN"} |
      sha256sum | cut -c1-64)
if [ "$(cat "$work/corpus.key" 2>/dev/null)" != "$key" ]; then
  rm -f "$work/corpus.key" "$work/old.key"
  echo "compare.sh: generating the corpus in $work" >&2
  if ! "$here/generate.sh" "$old" "$work" ${FSKTAPE_CORPUS_GEN:+"$FSKTAPE_CORPUS_GEN"} \
       > "$work/generate.log" 2>&1; then
    echo "compare.sh: generating the corpus failed; see $work/generate.log" >&2
    tail -5 "$work/generate.log" >&2
    exit 2
  fi
  echo "$key" > "$work/corpus.key"
fi
if [ "$(cat "$work/old.key" 2>/dev/null)" != "$key" ]; then
  echo "compare.sh: running $old" >&2
  "$here/run.sh" "$old" "$work" old
  echo "$key" > "$work/old.key"
else
  echo "compare.sh: reusing the run of $old" >&2
fi
echo "compare.sh: running $new" >&2
"$here/run.sh" "$new" "$work" new

# An exit status as a reader wants it: 124 is run.sh's time-out, above 128 a signal.
status_text() {
  case $1 in
    124) echo "124 (timed out)" ;;
    129 | 1[3-9][0-9] | 2[0-9][0-9]) echo "$1 (signal $(($1 - 128)))" ;;
    *) echo "$1" ;;
  esac
}

total=0
differ=0
notes=()
while IFS='|' read -r name _; do
  total=$((total + 1))
  a=$work/runs/old/$name
  b=$work/runs/new/$name
  what=()
  sa=$(cat "$a/status")
  sb=$(cat "$b/status")
  [ "$sa" = "$sb" ] || what+=("status $(status_text "$sa") -> $(status_text "$sb")")
  cmp -s "$a/stdout" "$b/stdout" ||
    what+=("stdout ($(wc -c < "$a/stdout") -> $(wc -c < "$b/stdout") bytes)")
  cmp -s "$a/stderr" "$b/stderr" || what+=("stderr")
  if ! cmp -s "$a/files" "$b/files"; then
    # Which names are new, gone, or hold other bytes (or another kind, mode or size).
    while IFS= read -r change; do what+=("$change"); done < <(
      join -t $'\t' -a1 -a2 -e '(none)' -o 0,1.2,2.2 "$a/files" "$b/files" |
        awk -F'\t' '$2 != $3 {
          if ($2 == "(none)") print "file " $1 " only in new";
          else if ($3 == "(none)") print "file " $1 " missing in new";
          else print "file " $1 " differs";
        }' | cat -v)
  fi
  case $sa in 0 | 1) ;; *) notes+=("$name: the old binary ended with status $(status_text "$sa")") ;; esac
  if [ ${#what[@]} -gt 0 ]; then
    differ=$((differ + 1))
    summary=$(printf '%s; ' "${what[@]}")
    printf '%s: %s\n' "$name" "${summary%; }"
    if ! cmp -s "$a/stderr" "$b/stderr"; then
      diff "$a/stderr" "$b/stderr" | head -n 8 | cat -v | sed 's/^/    /'
    fi
  fi
done < "$work/cases"

for n in ${notes[@]+"${notes[@]}"}; do echo "note: $n"; done
elapsed=$(($(date +%s) - start))
if [ "$differ" -eq 0 ]; then
  echo "$total cases, all identical (${elapsed} s)"
  [ "$temporary" -eq 1 ] && rm -rf "$work"
  exit 0
fi
echo "$differ of $total cases differ (${elapsed} s; the runs are in $work/runs)"
exit 1
