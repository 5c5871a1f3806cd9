#!/usr/bin/env bash
# The three stream paths beside what a user would pick instead, on the same
# media, in the same run:
#
#   demultiplexing  vorn-graph render clip.zks --dump
#                   vs ffmpeg -i clip.mkv (and clip.ts) -map 0 -c copy -f null -
#   multiplexing    Media File Source ! VORN Network Multiplexer ! File writer
#                   vs ffmpeg -i clip.mp4 -map 0 -c copy out.mkv (and out.ts)
#   one connection  netcon_bench: a connection of the connection server over
#                   127.0.0.1 vs a plain socket pair carrying the same bytes
#
# The clip (H.264 1080p at about 30 Mbit/s with AAC, 90 s by default) is made
# once with ffmpeg and kept in the work folder. Each pair of commands runs
# alternately (ours, theirs, ours, ...) RUNS times; the figures are the
# medians of the whole-process wall times, as MB/s of the input file each
# command reads, and the ratio is ours over theirs on the same media (above
# 1: we are faster).
#
# Usage: bash bench/streampaths.sh [build-folder]
#   RUNS=5  CLIP_SECONDS=90  CLIP_RATE=30M  WORK=/tmp/vorn-streampaths
#   PATHS="demux mux connection" (the pairs to run, any of the three)
# The components are registered into a prefix inside WORK.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
bin="$build/bin"
runs="${RUNS:-5}"
seconds="${CLIP_SECONDS:-90}"
rate="${CLIP_RATE:-30M}"
work="${WORK:-/tmp/vorn-streampaths}"
paths=" ${PATHS:-demux mux connection} "
wants() { [[ "$paths" == *" $1 "* ]]; }
mkdir -p "$work"
export VORN_PREFIX="$work/prefix"

tools="vorn-graph vorn-regsvr"
wants connection && tools="$tools netcon_bench"
for tool in $tools; do
  [ -x "$bin/$tool" ] || { echo "streampaths: $bin/$tool is missing; build first" >&2; exit 1; }
done
"$bin/vorn-regsvr" --all >/dev/null

clip="$work/clip-${seconds}s-${rate}.mp4"
if [ ! -s "$clip" ]; then
  echo "streampaths: making the ${seconds} s test clip (1080p H.264 at $rate, AAC)" >&2
  # Noise keeps the encoder at the asked rate, as camera footage does.
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
    -vf "noise=alls=12:allf=t" -c:v libx264 -preset ultrafast -b:v "$rate" -maxrate "$rate" -bufsize "$rate" \
    -g 60 -pix_fmt yuv420p -c:a aac -b:a 192k "$clip.tmp.mp4"
  mv "$clip.tmp.mp4" "$clip"
fi
mkv="${clip%.mp4}.mkv"
ts="${clip%.mp4}.ts"
zks="${clip%.mp4}.zks"
[ -s "$mkv" ] || ffmpeg -loglevel error -y -i "$clip" -map 0 -c copy "$mkv"
[ -s "$ts" ] || ffmpeg -loglevel error -y -i "$clip" -map 0 -c copy "$ts"
mux() {
  "$bin/vorn-graph" "Media File Source" location="$clip" ! "VORN Network Multiplexer (2.0)" \
    ! "File writer" location="$1" >/dev/null 2>&1
}
[ -s "$zks" ] || mux "$zks"

# Wall seconds of one run of the command, its output thrown away.
wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "streampaths: failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare NAME OURS_INPUT PEER_INPUT -- OURS... -- PEER...
compare() {
  local name="$1" ours_in="$2" peer_in="$3"
  shift 3
  local ours=() peer=() side=0
  for arg in "$@"; do
    if [ "$arg" = "--" ]; then side=$((side + 1)); continue; fi
    if [ $side -eq 1 ]; then ours+=("$arg"); else peer+=("$arg"); fi
  done
  wall "${ours[@]}" >/dev/null  # warm-up: caches and page cache for both
  wall "${peer[@]}" >/dev/null
  local a=() b=()
  for ((i = 0; i < runs; i++)); do
    a+=("$(wall "${ours[@]}")")
    b+=("$(wall "${peer[@]}")")
  done
  local ta tb
  ta=$(printf '%s\n' "${a[@]}" | median)
  tb=$(printf '%s\n' "${b[@]}" | median)
  awk -v name="$name" -v ta="$ta" -v tb="$tb" -v ca="$(stat -c %s "$ours_in")" -v cb="$(stat -c %s "$peer_in")" \
    'BEGIN { printf "%-34s ours %8.1f MB/s (%6.2f s)   peer %8.1f MB/s (%6.2f s)   ratio %5.2f\n",
             name, ca / 1e6 / ta, ta, cb / 1e6 / tb, tb, tb / ta }'
}

echo "clip: $(stat -c %s "$clip") bytes MP4, $(stat -c %s "$zks") bytes stream file; medians of $runs alternated runs"
if wants demux; then
  compare "demultiplex .zks vs FFmpeg MKV" "$zks" "$mkv" \
    -- "$bin/vorn-graph" render "$zks" --dump \
    -- ffmpeg -loglevel error -i "$mkv" -map 0 -c copy -f null -
  compare "demultiplex .zks vs FFmpeg MPEG-TS" "$zks" "$ts" \
    -- "$bin/vorn-graph" render "$zks" --dump \
    -- ffmpeg -loglevel error -i "$ts" -map 0 -c copy -f null -
fi
if wants mux; then
  compare "multiplex MP4 vs FFmpeg to MKV" "$clip" "$clip" \
    -- "$bin/vorn-graph" "Media File Source" location="$clip" ! "VORN Network Multiplexer (2.0)" \
       ! "File writer" location="$work/out.zks" \
    -- ffmpeg -loglevel error -y -i "$clip" -map 0 -c copy "$work/out.mkv"
  compare "multiplex MP4 vs FFmpeg to MPEG-TS" "$clip" "$clip" \
    -- "$bin/vorn-graph" "Media File Source" location="$clip" ! "VORN Network Multiplexer (2.0)" \
       ! "File writer" location="$work/out.zks" \
    -- ffmpeg -loglevel error -y -i "$clip" -map 0 -c copy -f mpegts "$work/out.ts"
fi
wants connection || exit 0

# One connection: both sides in one benchmark program, alternated by its
# repetitions; the medians of its bytes_per_second counters. The plain pair
# compared is the like of the connection: the same 64 KB send buffer and the
# same 64 KB writes as the sender's records (the other pairs of the program
# use the host's larger default buffer, or the connection's inner 16 KB
# chunks as writes).
"$bin/netcon_bench" --benchmark_filter='BM_ConnectionThroughput|BM_PlainSocketPair/65536/65536' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '
    /_median"?,/ { name = $1; gsub(/"/, "", name); rate[name ~ /Plain/ ? "peer" : "ours"] = $6 }
    END {
      if (rate["ours"] == "" || rate["peer"] == "") { print "one connection: no figures" > "/dev/stderr"; exit 1 }
      printf "%-34s ours %8.1f MB/s              peer %8.1f MB/s              ratio %5.2f\n",
        "one connection vs socket pair", rate["ours"] / 1e6, rate["peer"] / 1e6, rate["ours"] / rate["peer"]
    }'
