#!/usr/bin/env bash
# The three stream paths beside what a user would pick instead, on the same
# media, in the same run:
#
#   demultiplexing  vorn-graph render clip.zks --dump --nocrc
#                   vs ffmpeg -i clip.mkv (and clip.ts) -map 0 -c copy -f null -
#   multiplexing    Media File Source ! VORN Network Multiplexer ! File writer
#                   vs ffmpeg -i clip.mp4 -map 0 -c copy out.mkv (and out.ts)
#   one connection  netcon_bench: a connection of the connection server over
#                   127.0.0.1 vs a plain socket pair carrying the same bytes
#                   in records of the same sizes
#
# How the work is made alike:
# - Two clips (H.264 1080p at about 30 Mbit/s with AAC, made once with
#   ffmpeg and kept in the work folder), 90 s and 360 s by default. A whole
#   run of either clip includes each process's fixed start-up (FFmpeg loads
#   some two hundred shared libraries; ours builds a graph from the
#   registry), which on the short clip is a large part of the run and on the
#   long one still a sizeable part of the peer's: the whole-run figure is
#   the cost of the job, not the work per byte. The work per byte is the
#   marginal row printed last, between the two clip lengths.
# - The dump prints a line per sample without its own CRC-32 of it
#   (--nocrc). The work is still not identical: FFmpeg's demuxer reads
#   every payload into a packet of its own before the null muxer drops it,
#   while ours reads the file into its parse buffer and copies no payload
#   (its samples point into the buffer), but checks every payload's CRC-16,
#   which the packet format carries and MKV does not.
# - Each command is a whole process, timed for wall time and for CPU time
#   (user+sys of the process and its threads): a side that wins on wall time
#   by running more threads shows it in its CPU time.
# - Each pair runs alternately, ours then the peer's, RUNS times after one
#   warm-up of each (page cache); the figures are the medians with the
#   [smallest-largest] range, per byte of the input each command reads.
#   The connection's two benchmarks alternate the same way, one run of each
#   program in turn (CONN_RUNS times), their bytes_per_second counters
#   compared.
# Ratios: throughput, ours over the peer's from the median wall times per
# byte (above 1: we are faster); CPU per byte, the peer's over ours (above
# 1: we spend less). Last, the marginal cost per byte of each pair from the
# shortest clip to the longest, in which each process's one-off costs
# (start-up, graph building) cancel out: run i of the long clip less run i
# of the short one, over the extra bytes, for each of the RUNS runs, printed
# as the median [range] of those differences and of their ratios. On a
# machine busy with other work the figures are indicative only; the ranges
# show how much.
#
# Usage: bash bench/streampaths.sh [build-folder]
#   RUNS=5  CLIPS="90 360" (clip lengths, s)  CLIP_RATE=30M
#   CONN_RUNS=15  CONN_SECONDS=0.25  CONN_SIZES="1024 16384 65536" (the
#   connection runs: how many of each side, how long each, record sizes)
#   WORK=/tmp/vorn-streampaths  PATHS="demux mux connection"
#   OUT=$WORK (where the multiplexers write; a tmpfs such as /dev/shm takes
#   the disk's write-back out of the comparison)
# The components are registered into a prefix inside WORK. The long clip
# and its copies take about 1.4 GB each as MP4, MKV, MPEG-TS and .zks.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
bin="$build/bin"
runs="${RUNS:-5}"
clips="${CLIPS:-90 360}"
rate="${CLIP_RATE:-30M}"
work="${WORK:-/tmp/vorn-streampaths}"
outdir="${OUT:-$work}"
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

mux() {
  "$bin/vorn-graph" "Media File Source" location="$1" ! "VORN Network Multiplexer (2.0)" \
    ! "File writer" location="$2" >/dev/null 2>&1
}
# make_clip SECONDS: the clip and its MKV, MPEG-TS and .zks copies, once.
make_clip() {
  local clip="$work/clip-${1}s-${rate}.mp4"
  if [ ! -s "$clip" ]; then
    echo "streampaths: making the ${1} s test clip (1080p H.264 at $rate, AAC)" >&2
    # Noise keeps the encoder at the asked rate, as camera footage does.
    ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$1" \
      -vf "noise=alls=12:allf=t" -c:v libx264 -preset ultrafast -b:v "$rate" -maxrate "$rate" -bufsize "$rate" \
      -g 60 -pix_fmt yuv420p -c:a aac -b:a 192k "$clip.tmp.mp4"
    mv "$clip.tmp.mp4" "$clip"
  fi
  local base="${clip%.mp4}"
  [ -s "$base.mkv" ] || ffmpeg -loglevel error -y -i "$clip" -map 0 -c copy "$base.mkv"
  [ -s "$base.ts" ] || ffmpeg -loglevel error -y -i "$clip" -map 0 -c copy "$base.ts"
  [ -s "$base.zks" ] || mux "$clip" "$base.zks"
}

# The multiplexers' output files go before each timed run, so that neither
# side pays inside its run for truncating the last run's 1.4 GB file, and
# the system's write-back of the last run has a moment to start; sync
# would wait for the disk, which is not what either side is timed for.
clear_outputs() { rm -f "$outdir/out.zks" "$outdir/out.mkv" "$outdir/out.ts"; }

# One run of a command, its output thrown away: "wall user sys" in seconds.
timed() {
  local TIMEFORMAT='%3R %3U %3S' out
  out=$({ time "$@" >/dev/null 2>&1; } 2>&1) || { echo "streampaths: failed: $*" >&2; exit 1; }
  echo "$out"
}

# echo_n TEXT N: TEXT on N lines.
echo_n() { for ((j = 0; j < $2; j++)); do echo "$1"; done; }

# stats: "median min max" of the numbers on standard input.
stats() {
  sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

# side LABEL BYTES FILE: one side's line from its "wall user sys" lines;
# prints "wall_median cpu_median" on fd 3 for the ratios.
side() {
  local label=$1 bytes=$2 file=$3 w wmin wmax c cmin cmax
  read -r w wmin wmax < <(awk '{ print $1 }' "$file" | stats)
  read -r c cmin cmax < <(awk '{ print $2 + $3 }' "$file" | stats)
  awk -v l="$label" -v w="$w" -v wmin="$wmin" -v wmax="$wmax" -v c="$c" -v cmin="$cmin" -v cmax="$cmax" -v b="$bytes" '
    BEGIN { printf "%-46s %-5s %8.2f [%5.2f-%5.2f]   %8.2f [%5.2f-%5.2f]   %10.1f %10.3f\n", "", l, w, wmin, wmax, c, cmin, cmax,
            b / 1e6 / w, c / (b / 1e9) }'
  echo "$w $c" >&3
}

# compare KEY NAME OURS_INPUT PEER_INPUT -- OURS... -- PEER...
# Also keeps every run's times under KEY in $work/runs, for the marginal costs.
compare() {
  local key="$1" name="$2" ours_in="$3" peer_in="$4"
  shift 4
  local ours=() peer=() part=0
  for arg in "$@"; do
    if [ "$arg" = "--" ]; then part=$((part + 1)); continue; fi
    if [ $part -eq 1 ]; then ours+=("$arg"); else peer+=("$arg"); fi
  done
  timed "${ours[@]}" >/dev/null  # warm-up: caches and page cache for both
  timed "${peer[@]}" >/dev/null
  : >"$work/ours.times"; : >"$work/peer.times"
  for ((i = 0; i < runs; i++)); do
    clear_outputs
    timed "${ours[@]}" >>"$work/ours.times"
    clear_outputs
    timed "${peer[@]}" >>"$work/peer.times"
  done
  local ca cb
  ca=$(stat -c %s "$ours_in"); cb=$(stat -c %s "$peer_in")
  echo "$name"
  side ours "$ca" "$work/ours.times" 3>"$work/ours.med"
  side peer "$cb" "$work/peer.times" 3>"$work/peer.med"
  local wa wb ca_cpu cb_cpu
  read -r wa ca_cpu <"$work/ours.med"
  read -r wb cb_cpu <"$work/peer.med"
  # Every run's figures, kept for the marginal rows.
  paste -d' ' <(echo_n "$key $ca $cb" "$runs") "$work/ours.times" "$work/peer.times" >>"$work/runs"
  awk -v wa="$wa" -v wb="$wb" -v ca="$ca_cpu" -v cb="$cb_cpu" -v na="$ca" -v nb="$cb" '
    BEGIN { printf "%-46s %-5s throughput (wall, per byte) %5.2f   CPU per byte %5.2f   (above 1: ours better)\n", "", "ratio",
            (na / wa) / (nb / wb), (cb / nb) / (ca / na) }'
}

# The clips are made and timed only for the paths that read them.
if wants demux || wants mux; then
  echo "medians of $runs alternated runs (ours, peer, ours, ...) after one warm-up each; CPU = user+sys of the whole"
  echo "process; per byte of the input each side reads; whole runs, each with its process's start-up (see the marginal rows"
  echo "at the end for the work per byte); our dump skips its per-sample CRC-32 (--nocrc) but checks each packet's CRC-16"
  printf "%-46s %-5s %24s %24s %10s %10s\n" "" "" "wall s: median [range]" "CPU s: median [range]" "MB/s wall" "CPU s/GB"
  : >"$work/runs"
  for seconds in $clips; do
    make_clip "$seconds"
    base="$work/clip-${seconds}s-${rate}"
    if wants demux; then
      compare demux-mkv "demultiplex ${seconds} s .zks vs FFmpeg MKV" "$base.zks" "$base.mkv" \
        -- "$bin/vorn-graph" render "$base.zks" --dump --nocrc \
        -- ffmpeg -loglevel error -i "$base.mkv" -map 0 -c copy -f null -
      compare demux-ts "demultiplex ${seconds} s .zks vs FFmpeg MPEG-TS" "$base.zks" "$base.ts" \
        -- "$bin/vorn-graph" render "$base.zks" --dump --nocrc \
        -- ffmpeg -loglevel error -i "$base.ts" -map 0 -c copy -f null -
    fi
    if wants mux; then
      compare mux-mkv "multiplex ${seconds} s MP4 vs FFmpeg to MKV" "$base.mp4" "$base.mp4" \
        -- "$bin/vorn-graph" "Media File Source" location="$base.mp4" ! "VORN Network Multiplexer (2.0)" \
        ! "File writer" location="$outdir/out.zks" \
        -- ffmpeg -loglevel error -y -i "$base.mp4" -map 0 -c copy "$outdir/out.mkv"
      compare mux-ts "multiplex ${seconds} s MP4 vs FFmpeg to MPEG-TS" "$base.mp4" "$base.mp4" \
        -- "$bin/vorn-graph" "Media File Source" location="$base.mp4" ! "VORN Network Multiplexer (2.0)" \
        ! "File writer" location="$outdir/out.zks" \
        -- ffmpeg -loglevel error -y -i "$base.mp4" -map 0 -c copy -f mpegts "$outdir/out.ts"
    fi
  done
  clear_outputs
  # The marginal cost per byte, between the shortest and the longest clip:
  # what a process spends once (start-up, graph building) cancels out, and
  # what is left is the work each byte costs. Run i of the long clip is
  # paired with run i of the short one (both alternated the same way), so
  # each pair gives one marginal figure per side; the medians of those and
  # their [range] are printed, and the ratio's median over the pairs.
  if [ "$(wc -w <<<"$clips")" -gt 1 ]; then
    echo "marginal cost per byte, from the first clip to the last (start-up cancels out): median [range] of $runs run pairs"
    awk -v runs="$runs" '
      function sortv(a, n,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
      function med(a, n) { sortv(a, n); return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
      function fig(a, n, fmt,   m) { m = med(a, n); return sprintf(fmt " [" fmt "-" fmt "]", m, a[1], a[n]) }
      {
        # key bytes_ours bytes_peer | ours: wall user sys | peer: wall user sys
        k = $1
        if (!(k in nfirst)) { order[++nk] = k; nfirst[k] = 0; firstb[k] = $2 }
        if ($2 == firstb[k]) { i = ++nfirst[k]; fo[k, i] = $2; fp[k, i] = $3; fwo[k, i] = $4; fco[k, i] = $5 + $6; fwp[k, i] = $7; fcp[k, i] = $8 + $9 }
        else { if (lastb[k] != $2) { lastb[k] = $2; nlast[k] = 0 } i = ++nlast[k]; lo[k, i] = $2; lp[k, i] = $3; lwo[k, i] = $4; lco[k, i] = $5 + $6; lwp[k, i] = $7; lcp[k, i] = $8 + $9 }
      }
      END {
        for (x = 1; x <= nk; x++) {
          k = order[x]; n = nfirst[k] < nlast[k] ? nfirst[k] : nlast[k]
          if (n < 1) continue
          for (i = 1; i <= n; i++) {
            go = (lo[k, i] - fo[k, i]) / 1e9; gp = (lp[k, i] - fp[k, i]) / 1e9
            wo[i] = (lwo[k, i] - fwo[k, i]) / go; co[i] = (lco[k, i] - fco[k, i]) / go
            wp[i] = (lwp[k, i] - fwp[k, i]) / gp; cp[i] = (lcp[k, i] - fcp[k, i]) / gp
            rw[i] = wo[i] > 0 ? wp[i] / wo[i] : 0; rc[i] = co[i] > 0 ? cp[i] / co[i] : 0
          }
          printf "%-10s ours wall %s CPU %s s/GB   peer wall %s CPU %s s/GB\n", k, fig(wo, n, "%.3f"), fig(co, n, "%.3f"), fig(wp, n, "%.3f"), fig(cp, n, "%.3f")
          printf "%-10s ratio (above 1: ours better) throughput %s   CPU per byte %s%s\n", "", fig(rw, n, "%.2f"), fig(rc, n, "%.2f"),
            med(rc, n) < 1 ? "   (the peer spends less per byte)" : ""
        }
      }' "$work/runs"
  fi
fi
wants connection || exit 0

# One connection: the connection and the plain pair in turn, one run of the
# benchmark program each, CONN_RUNS times, for each record size of CONN_SIZES
# (1024 as an audio frame, 16384 as a video frame of a 4 Mbit/s stream,
# 65536 as a frame of a high-rate one). The plain pair compared is the like
# of the connection: the same 64 KB send buffer, TCP_NODELAY as on the
# connection's socket, and writes of the sender's record size (the program's
# other pair uses the host's default buffer and Nagle). The figures are
# taken over the iterations alone (each moves 256 MB), so setting up the
# connection does not enter them. Runs spread from half to twice the median,
# idle as well as busy, runs of 2 s as much as runs of 0.25 s: where the
# scheduler puts the writer and the reader decides much of a run. Many short
# runs (CONN_SECONDS, 0.25 s by default: one iteration at 1 KB, a few at
# 64 KB) therefore give a steadier median than a few long ones.
conn_runs="${CONN_RUNS:-15}"
conn_seconds="${CONN_SECONDS:-0.25}"
conn_sizes="${CONN_SIZES:-1024 16384 65536}"
rate_of() {  # rate_of FILTER: "bytes per second, CPU s per GB" of one run
  "$bin/netcon_bench" --benchmark_filter="$1" --benchmark_min_time="$conn_seconds" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $6 != "" { print $6, $4 / ($6 * $3) * 1e9; found = 1; exit } END { if (!found) exit 1 }'
}
echo "one connection vs socket pair over 127.0.0.1 ($conn_runs alternated runs each, at least ${conn_seconds} s per run; CPU of the whole process)"
for size in $conn_sizes; do
  : >"$work/ours.rates"; : >"$work/peer.rates"
  for ((i = 0; i < conn_runs; i++)); do
    rate_of "BM_ConnectionThroughput/$size/" >>"$work/ours.rates" || { echo "streampaths: no connection figure for $size" >&2; exit 1; }
    rate_of "BM_PlainSocketPair/65536/$size/1/" >>"$work/peer.rates" || { echo "streampaths: no socket pair figure for $size" >&2; exit 1; }
  done
  read -r oa omin omax < <(awk '{ print $1 }' "$work/ours.rates" | stats)
  read -r pa pmin pmax < <(awk '{ print $1 }' "$work/peer.rates" | stats)
  read -r oc ocmin ocmax < <(awk '{ print $2 }' "$work/ours.rates" | stats)
  read -r pc pcmin pcmax < <(awk '{ print $2 }' "$work/peer.rates" | stats)
  awk -v size="$size" -v oa="$oa" -v omin="$omin" -v omax="$omax" -v pa="$pa" -v pmin="$pmin" -v pmax="$pmax" \
    -v oc="$oc" -v ocmin="$ocmin" -v ocmax="$ocmax" -v pc="$pc" -v pcmin="$pcmin" -v pcmax="$pcmax" '
    BEGIN {
      label = sprintf("records of %d bytes", size)
      printf "%-46s %-5s %8.1f MB/s [%.1f-%.1f]   CPU %.3f s/GB [%.3f-%.3f]\n", label, "ours", oa / 1e6, omin / 1e6, omax / 1e6, oc, ocmin, ocmax
      printf "%-46s %-5s %8.1f MB/s [%.1f-%.1f]   CPU %.3f s/GB [%.3f-%.3f]\n", "", "peer", pa / 1e6, pmin / 1e6, pmax / 1e6, pc, pcmin, pcmax
      printf "%-46s %-5s throughput %5.2f   CPU per byte %5.2f   (above 1: ours better)\n", "", "ratio", oa / pa, pc / oc
    }'
done
