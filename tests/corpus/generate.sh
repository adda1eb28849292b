#!/bin/bash
# Generates the output-comparison corpus: the inputs under WORKDIR/inputs and the list of cases
# in WORKDIR/cases. Deterministic: the same bytes on every run for the same OLD_BIN.
#
#   tests/corpus/generate.sh OLD_BIN WORKDIR [GEN]
#
# Programs, texts, tape images and odd WAV layouts come from the corpus generator (GEN, or built
# from corpus_gen.cpp with $CXX); the recordings are composed from them by OLD_BIN itself (file to
# tape, and tape image to audio) and then treated with sox in repeatable mode (-R, no dither):
# noise, hum, offset, rates, widths, channels, polarity, speed, cuts, a worn-tape chain.
#
# The case list has one line per case, NAME|INPUTS|ARGS: the run directory gets copies of the
# INPUTS (paths under WORKDIR/inputs, kept with their folders), then fsktape runs with ARGS.
# Inputs of the form @mkdir:PATH, @empty:PATH, @symlink:PATH=TARGET and @as:PATH=INPUT make a
# directory, an empty file, a symbolic link, or a copy of an input under another name. Each
# recording case is listed twice, the second time with -matched (NAME.matched).
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: tests/corpus/generate.sh OLD_BIN WORKDIR [GEN]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
old=$(readlink -f "$1")
mkdir -p "$2"
work=$(cd "$2" && pwd)
[ -x "$old" ] || { echo "generate.sh: $1 is not an executable" >&2; exit 2; }
command -v sox >/dev/null || { echo "generate.sh: sox is needed (apt-get install sox)" >&2; exit 2; }

if [ $# -eq 3 ]; then
  gen=$(readlink -f "$3")
else
  gen=$work/fsktape_corpus_gen
  ${CXX:-c++} -std=c++20 -O2 -o "$gen" "$here/corpus_gen.cpp"
fi

in=$work/inputs
scratch=$work/scratch
rm -rf "$in" "$scratch"
mkdir -p "$in" "$scratch"
export LC_ALL=C
umask 022

# sox, repeatable and without dither, quiet about clipping (clipping is part of the treatment).
sx() { sox -R -D -V1 "$@"; }

# Runs the old program in the scratch directory; every run made here must succeed.
old_run() {
  (cd "$scratch" && "$old" "$@" > /dev/null 2> "$scratch/.err") ||
    { echo "generate.sh: $old $* failed: $(cat "$scratch/.err")" >&2; exit 1; }
}

# The samples in a WAV.
samples() { soxi -s "$1"; }

# lasts FILE SAMPLES [RATE_FACTOR [SPEED]]: fails unless FILE holds SAMPLES * RATE_FACTOR / SPEED
# samples (to within a few, for resampling). sox reports success even when a full disk cut its
# output short, so every file it makes is measured.
lasts() {
  local got
  got=$(samples "$1")
  awk -v got="$got" -v want="$2" -v f="${3:-1}" -v sp="${4:-1}" \
    'BEGIN { w = want * f / sp; d = got - w; if (d < 0) d = -d; exit !(d <= 4 + w * 0.0005) }' ||
    { echo "generate.sh: $1 holds $got samples, not $2 * ${3:-1} / ${4:-1} (disk full?)" >&2; exit 1; }
}

# --- sources ----------------------------------------------------------------------------------
"$gen" files "$in"
cp "$source_dir/examples/hello.s19" "$source_dir/examples/basic.s19" "$source_dir/examples/notes.txt" "$in/"
cp "$in/notes.txt" "$in/.hidden"
cp "$in/notes.txt" "$in/a.b.c"
cp "$in/notes.txt" "$in/noext"
cp "$in/hello.s19" "$in/program.s19"
cp "$in/hello.s19" "$in/HELLO.BIN"
long_name=$(printf 'n%.0s' $(seq 1 251)).s19   # 255 characters: its outputs' names are too long
cp "$in/hello.s19" "$in/$long_name"
mkdir -p "$in/sub/dir" "$in/dir.bin" "$in/adir"

# --- recordings composed by the old program -------------------------------------------------
# compose RATE NAME FILE...: the WAV of FILE... at RATE, as inputs/rRATE_NAME.wav, and the tape
# image beside it as inputs/tRATE_NAME.bin.
compose() {
  local rate=$1 name=$2
  shift 2
  rm -f "$scratch"/*
  for f in "$@"; do cp "$in/$f" "$scratch/"; done
  old_run "-$rate" "$@"
  mv "$scratch/$1.wav" "$in/r${rate}_$name.wav"
  mv "$scratch/$1.bin" "$in/t${rate}_$name.bin"
}
for p in p1 p256 p257 p3k hello basic bas_small bas_long pgap ps2; do compose 300 "$p" "$p.s19"; done
for t in notes t_multi t_long t_edges t_noeol t_odd t_high t_one; do
  if [ "$t" = notes ]; then compose 300 "$t" notes.txt; else compose 300 "$t" "$t.txt"; fi
done
compose 300 multi hello.s19 p257.s19 notes.txt basic.s19
for p in p1 p256 p257 p4k hello basic bas_long ptop porder; do compose 1200 "$p" "$p.s19"; done
compose 1200 multi hello.s19 p257.s19 basic.s19 bas_long.s19

# tape_audio RATE NAME IMAGE: the tape image IMAGE (under inputs) as audio at RATE.
tape_audio() {
  rm -f "$scratch"/*
  cp "$in/$3" "$scratch/img.bin"
  old_run "-$1" img.bin
  mv "$scratch/img.bin.wav" "$in/r${1}_$2.wav"
}
tape_audio 600 hello t300_hello.bin
tape_audio 600 basic1200 t1200_basic.bin
tape_audio 300 rnd_plain rnd_plain.bin
tape_audio 300 rnd_biased rnd_biased.bin
tape_audio 300 craft craft300.bin
for b in empty dot dotdot; do tape_audio 300 "craft_$b" "craft300_$b.bin"; done
tape_audio 1200 rnd_plain rnd_plain.bin
tape_audio 1200 rnd_biased rnd_biased.bin
tape_audio 1200 craft craft1200.bin
for i in 1 2 3 4; do
  tape_audio 300 "rnd_small$i" "rnd_small$i.bin"
  tape_audio 1200 "rnd_small$i" "rnd_small$i.bin"
done

# Sum errors: one 300-baud block of HELLO .B with a header byte (the address) turned, one with a
# data byte turned, one with the header sum itself turned; at 1200 baud a record whose main end
# runs past the tape, and one whose name holds a control byte.
"$gen" patch "$in/t300_hello.bin" "$in/sum_header.bin" '79^0x10'
"$gen" patch "$in/t300_hello.bin" "$in/sum_data.bin" '90^0x40'
"$gen" patch "$in/t300_hello.bin" "$in/sum_both.bin" '80^0x01' '100^0x80'
"$gen" patch "$in/t300_p257.bin" "$in/sum_second.bin" '432^0x04'
"$gen" patch "$in/t1200_hello.bin" "$in/rec_long.bin" '258=0x7f'
"$gen" patch "$in/t1200_hello.bin" "$in/rec_ctl.bin" '266=0x07'
for s in sum_header sum_data sum_both sum_second; do tape_audio 300 "$s" "$s.bin"; done
for s in rec_long rec_ctl; do tape_audio 1200 "$s" "$s.bin"; done

# --- audio treatments -----------------------------------------------------------------------
# One long white noise (uniform, RMS 0.577 of full scale) that every noisy case takes its own
# stretch of.
sx -r 44100 -n -r 44100 -c 1 -b 16 "$scratch/noise.wav" synth 400 whitenoise
noise_total=$((400 * 44100))
lasts "$scratch/noise.wav" "$noise_total"
noise_at=0
# noise_for N: $scratch/nz.wav, the next N samples of the noise (wrapping round to its start).
noise_for() {
  local from=$((noise_at % (noise_total - $1)))
  sx "$scratch/noise.wav" "$scratch/nz.wav" trim "${from}s" "$1s"
  lasts "$scratch/nz.wav" "$1"
  noise_at=$((noise_at + $1 / 3))
}
# noisy IN OUT SNR_DB [CHANNEL_OPTS]: the square wave at a quarter of full scale plus white noise
# at SNR_DB below it (both measured as RMS over the whole band), 16-bit.
noisy() {
  local src=$in/$1 n vol
  n=$(samples "$src")
  vol=$(awk -v snr="$3" 'BEGIN { printf "%.6f", 0.25 * 10 ^ (-snr / 20) / 0.57735 }')
  noise_for "$n"
  sx -m -v 0.25 "$src" -v "$vol" "$scratch/nz.wav" -b 16 "$in/$2"
  lasts "$in/$2" "$n"
}
for base in r300_multi r1200_multi; do
  for snr in 20 12 9 6 3 0 -3 -6; do noisy "$base.wav" "${base}_snr$snr.wav" "$snr"; done
done
noisy r300_p3k.wav r300_p3k_snr6.wav 6
noisy r1200_p4k.wav r1200_p4k_snr9.wav 9
noisy r600_hello.wav r600_hello_snr9.wav 9

for base in r300_multi r1200_multi; do
  src=$in/$base.wav
  n=$(samples "$src")
  # Mains hum (50 Hz and its harmonics), a DC offset, both together.
  sx -r 44100 -n -r 44100 -c 1 -b 16 "$scratch/hum.wav" synth "${n}s" sine 50 sine 150 remix 1,2
  lasts "$scratch/hum.wav" "$n"
  sx -m -v 0.4 "$src" -v 0.3 "$scratch/hum.wav" -b 16 "$in/${base}_hum.wav"
  sx "$src" -b 16 "$in/${base}_dc.wav" vol 0.6 dcshift 0.3
  sx "$src" "$in/${base}_dc8.wav" vol 0.5 dcshift -0.4
  sx -m -v 0.3 "$src" -v 0.3 "$scratch/hum.wav" -b 16 "$in/${base}_humdc.wav" dcshift 0.2
  # Widths, channels and rates.
  sx "$src" -r 48000 -c 2 -b 16 "$in/${base}_s16_48k.wav" vol 0.9
  sx "$src" -b 16 "$in/${base}_m16.wav" vol 0.9
  sx "$src" -c 2 -b 8 "$in/${base}_s8.wav"
  sx "$src" -r 22050 "$in/${base}_22k.wav" vol 0.9
  sx "$src" -r 96000 -b 16 "$in/${base}_96k.wav" vol 0.9
  # Polarity, level, speed.
  sx "$src" "$in/${base}_inverted.wav" vol -1
  sx "$src" -b 16 "$in/${base}_inverted16.wav" vol -0.7
  sx "$src" "$in/${base}_quiet.wav" vol 0.04
  sx "$src" -b 16 "$in/${base}_fast3.wav" speed 1.03
  sx "$src" -b 16 "$in/${base}_slow4.wav" speed 0.96
  sx "$src" -b 16 "$in/${base}_fast7.wav" speed 1.07
  # Stereo with one channel dead, inverted, or late and noisy.
  sx "$src" -c 2 -b 16 "$in/${base}_deadright.wav" remix 1 0
  sx "$src" -c 2 -b 16 "$in/${base}_antiphase.wav" remix 1 1v-1
  # A worn tape: wow, flutter, level drift and dropouts, then band limit, hiss, channel delay.
  "$gen" worn "$src" "$scratch/worn.wav" 7
  worn_n=$(samples "$scratch/worn.wav")
  sx "$scratch/worn.wav" "$scratch/worn_bl.wav" sinc 150-5000
  lasts "$scratch/worn_bl.wav" "$worn_n"
  noise_for "$worn_n"
  sx -m -v 0.6 "$scratch/worn_bl.wav" -v 0.05 "$scratch/nz.wav" -b 16 "$in/${base}_worn.wav"
  sx "$in/${base}_worn.wav" "$scratch/late.wav" delay 0.0004 vol 0.8
  lasts "$scratch/late.wav" $((worn_n + 18))
  sx -M "$in/${base}_worn.wav" "$scratch/late.wav" -b 16 "$in/${base}_worn_stereo.wav"
  # Every treatment keeps the recording's length, but for its rate and speed.
  for f in "$in/${base}"_*.wav; do
    case $f in
      *_22k.wav) lasts "$f" "$n" 0.5 ;;
      *_96k.wav) lasts "$f" "$n" 2.1768707483 ;;
      *_48k.wav) lasts "$f" "$n" 1.0884353741 ;;
      *_fast3.wav) lasts "$f" "$n" 1 1.03 ;;
      *_slow4.wav) lasts "$f" "$n" 1 0.96 ;;
      *_fast7.wav) lasts "$f" "$n" 1 1.07 ;;
      *_worn.wav) lasts "$f" "$worn_n" ;;
      *_worn_stereo.wav) lasts "$f" $((worn_n + 18)) ;;
      *) lasts "$f" "$n" ;;
    esac
  done
done

# Cut blocks: the first data block of a 300-baud program cut off (a proper WAV, and one cut by
# bytes, whose data size then runs past its end); a 1200-baud record cut in its data; a 16-bit
# file cut at an odd byte.
sx "$in/r300_p257.wav" "$in/cut300.wav" trim 0 6.5
sx "$in/r300_multi.wav" "$in/cut300_late.wav" trim 0 30
head -c 300001 "$in/r300_p257.wav" > "$in/cut300_bytes.wav"
sx "$in/r1200_p4k.wav" "$in/cut1200.wav" trim 0 20
lasts "$in/cut300.wav" $((65 * 4410))
lasts "$in/cut300_late.wav" $((30 * 44100))
lasts "$in/cut1200.wav" $((20 * 44100))
head -c 1500001 "$in/r1200_multi_m16.wav" > "$in/cut1200_odd16.wav"
# Silence, and noise alone.
sx -r 44100 -n -r 44100 -c 1 -b 8 "$in/silence.wav" trim 0 3
sx "$scratch/noise.wav" "$in/noise_only.wav" trim 0 10 vol 0.5
sx "$scratch/noise.wav" -b 8 "$in/noise_only8.wav" trim 10 5
# Short recordings for -display: one byte at 1200 baud, and the start of a 300-baud leader.
sx "$in/r1200_p1.wav" "$in/short1200.wav" trim 0.9 0.4
sx "$in/r300_p1.wav" "$in/short300.wav" trim 0.95 0.25
lasts "$in/silence.wav" $((3 * 44100))
lasts "$in/noise_only.wav" $((10 * 44100))
lasts "$in/noise_only8.wav" $((5 * 44100))
lasts "$in/short1200.wav" $((4 * 4410))
lasts "$in/short300.wav" 11025

# WAVs of odd layouts around the samples of a small recording.
"$gen" wavs "$in/r300_hello.wav" "$in"
cp "$in/r300_hello.wav" "$in/sub/dir/rec.wav"
cp "$in/r300_hello.wav" "$in/rec_named.bin"
: > "$in/empty.txt"
: > "$in/empty.bin"
cp "$in/t300_hello.bin" "$in/sub/dir/tape.bin"
rm -rf "$scratch"

# --- the cases ------------------------------------------------------------------------------
cases=$work/cases
: > "$cases"
case_() { printf '%s|%s|%s\n' "$1" "$2" "$3" >> "$cases"; }
# A recording case, with the standard decoder and with -matched.
rec() {
  case_ "$1" "$2" "$3"
  case_ "$1.matched" "$2" "-matched $3"
}

# Recordings composed from files, read back at their rate and at a wrong one.
for f in "$in"/r300_*.wav "$in"/r1200_*.wav "$in"/r600_*.wav; do
  b=$(basename "$f" .wav)
  rate=${b#r}
  rate=${rate%%_*}
  rec "rec.$b" "$b.wav" "-$rate $b.wav"
done
rec rec.r300_multi.at1200 r300_multi.wav "-1200 r300_multi.wav"
rec rec.r1200_multi.at300 r1200_multi.wav "-300 r1200_multi.wav"
rec rec.r1200_multi.at600 r1200_multi.wav "-600 r1200_multi.wav"
rec rec.r600_hello.at300 r600_hello.wav "r600_hello.wav"
rec rec.cut300 cut300.wav "cut300.wav"
rec rec.cut300_late cut300_late.wav "cut300_late.wav"
rec rec.cut300_bytes cut300_bytes.wav "cut300_bytes.wav"
rec rec.cut1200 cut1200.wav "-1200 cut1200.wav"
rec rec.cut1200_odd16 cut1200_odd16.wav "-1200 cut1200_odd16.wav"
for w in silence noise_only noise_only8; do
  rec "rec.$w" "$w.wav" "$w.wav"
  rec "rec.$w.1200" "$w.wav" "-1200 $w.wav"
done
for f in "$in"/w_*.wav; do
  b=$(basename "$f" .wav)
  rec "wav.$b" "$b.wav" "$b.wav"
done
rec wav.w_list_before.1200 w_list_before.wav "-1200 w_list_before.wav"

# Several recordings in one run, the same one twice, and a recording given from a folder.
rec multi.three300 "r300_hello.wav r300_p257.wav r300_basic.wav" "r300_hello.wav r300_p257.wav r300_basic.wav"
rec multi.three1200 "r1200_hello.wav r1200_p257.wav r1200_basic.wav" "-1200 r1200_hello.wav r1200_p257.wav r1200_basic.wav"
rec multi.twice300 r300_hello.wav "r300_hello.wav r300_hello.wav"
rec multi.twice1200 r1200_hello.wav "-1200 r1200_hello.wav r1200_hello.wav"
rec multi.mixed "r300_multi_snr6.wav r300_multi_s16_48k.wav r300_t_multi.wav" "r300_multi_snr6.wav r300_multi_s16_48k.wav r300_t_multi.wav"
rec multi.subdir sub/dir/rec.wav "sub/dir/rec.wav"
rec multi.600 "r600_hello.wav r300_hello.wav" "-600 r600_hello.wav r300_hello.wav"

# Option variants on a clean and a noisy recording at each rate.
for base in r300_multi r300_multi_snr9 r1200_multi r1200_multi_snr12; do
  rate=${base#r}
  rate=${rate%%_*}
  for opt in "-s 0" "-s 1" "-s 8" "-s -1" "-s 40" "-m 0" "-m -3" "-m 1" "-m 200" "-m 5000" \
             "-t 1800" "-t 3000" "-t 0" "-t 100000" "-s 5 -m 700 -t 1700" "-t 1 -s 1 -m 1"; do
    rec "opt.$base.$(printf '%s' "$opt" | tr ' ' '_')" "$base.wav" "-$rate $opt $base.wav"
  done
done
rec opt.repeat r300_hello.wav "-1200 -300 -s 9 -s 3 -t 5 -t -1 r300_hello.wav"

# The waveform picture, on short recordings.
rec display.short1200 short1200.wav "-1200 -display short1200.wav"
rec display.short300 short300.wav "-display short300.wav"
rec display.short300.s0 short300.wav "-display -s 0 -m 0 short300.wav"
rec display.silence silence.wav "-display silence.wav"

# Failing and odd command lines.
case_ cli.none "" ""
case_ cli.options_only "" "-300 -s 3"
case_ cli.value_last "" "-t"
case_ cli.wrong_option "" "-x hello.s19"
case_ cli.hyphen "" "- hello.s19"
case_ cli.joined_value hello.s19 "-s3 hello.s19"
case_ cli.display_before_value hello.s19 "-s -display hello.s19"
rec cli.display_after_file r300_hello.wav "r300_hello.wav -display"
rec cli.wav_then_bin "r300_hello.wav t300_hello.bin" "r300_hello.wav t300_hello.bin"
rec cli.wav_then_text "r300_hello.wav notes.txt" "r300_hello.wav notes.txt"
rec cli.wav_then_missing r300_hello.wav "r300_hello.wav absent.wav"
rec cli.wav_then_dir "r300_hello.wav @mkdir:adir" "r300_hello.wav adir"
rec cli.wav_then_empty "r300_hello.wav @empty:empty.wav" "r300_hello.wav empty.wav"
rec cli.wav_named_bin rec_named.bin "rec_named.bin"
rec cli.600_two "r300_hello.wav r300_p1.wav" "-600 r300_hello.wav r300_p1.wav"
case_ cli.missing_first "" "absent.txt"
case_ cli.missing_bin "" "absent.bin"
case_ cli.empty_text empty.txt "empty.txt"
case_ cli.dir_first @mkdir:adir "adir"
case_ cli.dir_bin @mkdir:dir.bin "dir.bin"
case_ cli.upper_bin HELLO.BIN "HELLO.BIN"
case_ cli.long_name "$long_name" "$long_name"
case_ cli.text_1200 notes.txt "-1200 notes.txt"
case_ cli.text_600 notes.txt "-600 notes.txt"
case_ cli.binary_600 hello.s19 "-600 hello.s19"
case_ cli.text_then_missing notes.txt "notes.txt absent.txt"
case_ cli.bin_then_missing t300_hello.bin "t300_hello.bin absent.bin"
# Outputs that already exist as links or files: the run replaces its own outputs, never writes
# through a link into another file.
rec cli.output_is_link "r300_hello.wav @empty:victim @symlink:HELLO.B=victim @symlink:r300_hello.wav.bin=victim" "r300_hello.wav"
case_ cli.f2t_output_is_link "hello.s19 @empty:victim @symlink:hello.s19.wav=victim @symlink:hello.s19.bin=victim" "hello.s19"
case_ cli.img_output_is_link "t300_hello.bin @empty:victim @symlink:t300_hello.bin.wav=victim" "t300_hello.bin"
rec cli.stale_outputs "r300_hello.wav @as:r300_hello.wav.bin=t300_p1.bin @as:HELLO.B=p1.s19" "r300_hello.wav"
case_ cli.input_is_output "@as:x.s19=hello.s19 @as:x.s19.bin=t300_p1.bin" "x.s19 x.s19.bin"

# File to tape at every rate.
sources="p1.s19 p256.s19 p257.s19 p3k.s19 p4k.s19 hello.s19 basic.s19 bas_small.s19 bas_long.s19
  bas_area.s19 bas_wild.s19 ps2.s19 ps3.s19 pgap.s19 ptop.s19 porder.s19 pcksum.s19 plf.s19
  pblank.s19 pmixed.s19 notes.txt t_multi.txt t_long.txt t_edges.txt t_noeol.txt t_odd.txt
  t_high.txt t_one.txt rnd_text.dat"
for s in $sources; do
  for rate in 300 600 1200; do case_ "f2t.$s.$rate" "$s" "-$rate $s"; done
done
for s in .hidden a.b.c noext program.s19; do case_ "f2t.name$s" "$s" "$s"; done
case_ f2t.several300 "hello.s19 p257.s19 notes.txt basic.s19" "hello.s19 p257.s19 notes.txt basic.s19"
case_ f2t.several1200 "hello.s19 p257.s19 basic.s19" "-1200 hello.s19 p257.s19 basic.s19"
case_ f2t.several1200_text "hello.s19 notes.txt" "-1200 hello.s19 notes.txt"
case_ f2t.texts "notes.txt t_multi.txt" "notes.txt t_multi.txt"

# Tape images to audio at every rate.
for b in t300_hello.bin t300_multi.bin t1200_multi.bin rnd_plain.bin rnd_small1.bin craft300.bin \
         empty.bin; do
  for rate in 300 600 1200; do case_ "img.$b.$rate" "$b" "-$rate $b"; done
done
case_ img.several "t300_hello.bin t300_p257.bin empty.bin" "t300_hello.bin t300_p257.bin empty.bin"
case_ img.subdir sub/dir/tape.bin "sub/dir/tape.bin"
case_ img.rates "t1200_hello.bin" "-300 -1200 t1200_hello.bin"
case_ img.then_dir "t300_hello.bin @mkdir:dir.bin" "t300_hello.bin dir.bin"

echo "generate.sh: $(wc -l < "$cases") cases, $(du -sh "$in" | cut -f1) of inputs in $in" >&2
