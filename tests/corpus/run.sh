#!/bin/bash
# Runs one fsktape binary on every case of a corpus made by generate.sh and records what each run
# leaves: WORKDIR/runs/LABEL/CASE/ holds stdout, stderr, status (the exit status; 124 for a run
# stopped after CORPUS_TIMEOUT seconds, 128 + N for one killed by signal N), files (a listing of
# every file, link and folder left in the run directory: kind, mode, size, SHA-256, name), and
# dir/, the run directory itself with the outputs (input copies that came out unchanged are
# removed after the listing is made).
#
#   tests/corpus/run.sh BIN WORKDIR LABEL
#
# Each case runs in a fresh empty directory with copies of its inputs, standard input from
# /dev/null, a clean environment (PATH, LC_ALL=C) and argv[0] "fsktape", so that runs of two
# binaries are comparable. CORPUS_JOBS (default 4) cases run at once.
set -eu

if [ "${1:-}" = --one ]; then
  # One case: --one BIN WORKDIR LABEL NAME
  bin=$2 work=$3 label=$4 name=$5
  umask 022
  line=$(awk -F'|' -v n="$name" '$1 == n { print; exit }' "$work/cases")
  inputs=$(printf '%s' "$line" | cut -d'|' -f2)
  args=$(printf '%s' "$line" | cut -d'|' -f3-)
  out=$work/runs/$label/$name
  rm -rf "$out"
  mkdir -p "$out/dir"
  set -f
  copies=()
  for token in $inputs; do
    case $token in
      @mkdir:*) mkdir -p "$out/dir/${token#@mkdir:}" ;;
      @empty:*) p=${token#@empty:}; mkdir -p "$out/dir/$(dirname "$p")"; : > "$out/dir/$p" ;;
      @symlink:*) p=${token#@symlink:}; ln -s "${p#*=}" "$out/dir/${p%%=*}" ;;
      @as:*)
        p=${token#@as:}
        cp "$work/inputs/${p#*=}" "$out/dir/${p%%=*}"
        copies+=("${p%%=*}=${p#*=}") ;;
      *)
        mkdir -p "$out/dir/$(dirname "$token")"
        cp "$work/inputs/$token" "$out/dir/$token"
        copies+=("$token=$token") ;;
    esac
  done
  status=0
  # The outer redirection keeps the shell's own "Segmentation fault" notice out of the log; the
  # status says it all.
  { (cd "$out/dir" && exec timeout -k 5 "${CORPUS_TIMEOUT:-120}" \
       env -i PATH=/usr/bin:/bin LC_ALL=C ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
       ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
       bash -c 'exec -a fsktape "$@"' fsktape "$bin" $args) \
      < /dev/null > "$out/stdout" 2> "$out/stderr" || status=$?; } 2> /dev/null
  echo "$status" > "$out/status"
  (cd "$out/dir" && find . -mindepth 1 -printf '%P\t%y\t%m\t%s\t%l\n' |
     while IFS=$'\t' read -r path kind mode size target; do
       case $kind in
         f) printf '%s\tfile %s %s %s\n' "$path" "$mode" "$size" "$(sha256sum < "$path" | cut -c1-64)" ;;
         l) printf '%s\tlink -> %s\n' "$path" "$target" ;;
         d) printf '%s\tdirectory %s\n' "$path" "$mode" ;;
         *) printf '%s\t%s %s\n' "$path" "$kind" "$mode" ;;
       esac
     done | LC_ALL=C sort -t$'\t' -k1,1) > "$out/files"
  for c in ${copies[@]+"${copies[@]}"}; do
    if [ -f "$out/dir/${c%%=*}" ] && [ ! -L "$out/dir/${c%%=*}" ] &&
       cmp -s "$out/dir/${c%%=*}" "$work/inputs/${c#*=}"; then
      rm -f "$out/dir/${c%%=*}"
    fi
  done
  exit 0
fi

if [ $# -ne 3 ]; then
  echo "usage: tests/corpus/run.sh BIN WORKDIR LABEL" >&2
  exit 2
fi
bin=$(readlink -f "$1")
work=$(cd "$2" && pwd)
label=$3
[ -x "$bin" ] || { echo "run.sh: $1 is not an executable" >&2; exit 2; }
[ -f "$work/cases" ] || { echo "run.sh: no corpus in $work (run generate.sh first)" >&2; exit 2; }
rm -rf "$work/runs/$label"
mkdir -p "$work/runs/$label"
cut -d'|' -f1 "$work/cases" |
  xargs -P "${CORPUS_JOBS:-4}" -I{} "$0" --one "$bin" "$work" "$label" {}
