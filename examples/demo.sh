#!/bin/sh
# Turns the bundled examples into tapes and WAV recordings, reads the recordings back, and shows
# that the same programs and text come out again. Everything is written into a fresh directory
# (DEMO_DIR, or a new one under $TMPDIR), never into the source tree.
#
#   sh examples/demo.sh path/to/fsktape
#
# The examples, all made up for this project:
#   hello.s19  a small binary program at 0x0600 (S-record file)
#   basic.s19  a BASIC program image from 0x70: its work area names a variable range
#              0x00A0..0x00AF and the program 0x0100..0x014D
#   notes.txt  a short text
set -eu

if [ $# -ne 1 ]; then
  echo "usage: sh examples/demo.sh path/to/fsktape" >&2
  exit 2
fi
case $1 in
  /*) fsktape=$1 ;;
  *) fsktape=$(pwd)/$1 ;;
esac
if [ ! -x "$fsktape" ]; then
  echo "demo: $fsktape is not an executable" >&2
  exit 1
fi
examples=$(cd "$(dirname "$0")" && pwd)

if [ -n "${DEMO_DIR:-}" ]; then
  out=$DEMO_DIR
  mkdir -p "$out"
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/fsktape-demo.XXXXXX")
fi
cd "$out"
cp "$examples/hello.s19" "$examples/basic.s19" "$examples/notes.txt" .
echo "== working in $out"

# Prints the names and sizes of the files given.
show() {
  for f in "$@"; do
    printf '   %-20s %9s bytes\n' "$f" "$(wc -c < "$f" | tr -d ' ')"
  done
}

# Runs fsktape, echoing the command; its listing (standard error) is shown in line.
run() {
  echo "\$ fsktape $*"
  "$fsktape" "$@" 2>&1
}

# Compares an original with what came back from the tape.
same() {
  if cmp -s "$1" "$2"; then
    echo "   $2 is byte for byte $1"
  else
    echo "   $2 differs from $1" >&2
    status=1
  fi
}
status=0

echo
echo "== a binary program and a text on one 300-baud tape"
run hello.s19 notes.txt
show hello.s19.bin hello.s19.wav
echo "== reading the recording back"
rm -f HELLO.B NOTES.S
run -300 hello.s19.wav
show hello.s19.wav.bin HELLO.B NOTES.S
same hello.s19 HELLO.B
same notes.txt NOTES.S

echo
echo "== a BASIC program at 300 baud (the tape image holds its BASIC blocks)"
run basic.s19
show basic.s19.bin basic.s19.wav
rm -f BASIC.B
run -300 basic.s19.wav
same basic.s19 BASIC.B

echo
echo "== the same BASIC program at 1200 baud"
mkdir -p fast
cd fast
cp ../basic.s19 .
run -1200 basic.s19
show basic.s19.bin basic.s19.wav
rm -f BASIC.S
run -1200 basic.s19.wav
same basic.s19 BASIC.S
cd ..

echo
echo "== the 1200-baud tape image played as audio and read back"
mkdir -p replay
cd replay
cp ../fast/basic.s19.bin tape.bin
run -1200 tape.bin
show tape.bin.wav
rm -f BASIC.S
run -1200 tape.bin.wav
echo "   BASIC.S now holds the BASIC ranges and the rebuilt work area:"
sed 's/^/     /' BASIC.S
cd ..

echo
if [ "$status" -eq 0 ]; then
  echo "== done: every file came back as it went in; the WAVs are in $out"
else
  echo "== done, with differences (see above); the files are in $out" >&2
fi
exit "$status"
