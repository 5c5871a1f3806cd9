#!/usr/bin/env bash
# Join latency: how long a client that connects to a running live stream
# waits for the first key frame it could decode, at join times spread at
# random over the key-frame interval, through the network sink and through
# GStreamer's tcpserversink in both of its key-frame modes.
#
#   bash bench/fanout/join.sh [build-dir] [joins]     (default: build 20)
#   GOP_SECONDS=2 (the key-frame interval of the clip)
#
# The servers, all running at once on the same clip (720p25 H.264 with AAC,
# played at its own pace), each measured by the same client program
# (vorn-road-client --first-key: from connect to the first key frame whose
# stream it could start):
#   sink            the multiplexer and the network sink (vorn-graph, the
#                   Media File Source live); a client starts at the next key
#                   frame after it joined, so it waits for it.
#   next-keyframe   tcpserversink sync-method=next-keyframe on the clip as an
#                   MPEG transport stream: the same rule as the sink's.
#   latest-keyframe tcpserversink sync-method=latest-keyframe: the client gets
#                   at once everything since the latest key frame (a burst of
#                   up to a whole interval, kept by the server), so its first
#                   key frame comes without waiting, but its picture starts
#                   up to an interval behind the live edge. Not the same work:
#                   printed beside, not as the ratio.
# Each round joins all three, in turn, each after a pause drawn uniformly
# from [0, 2 x GOP_SECONDS), so the joins land at every point of the
# interval instead of one phase. Prints the median, p90 and maximum of each
# and the ratio of the sink's median to next-keyframe's (below 1: the sink
# is quicker). Runs on 127.0.0.1 only; every process is ended by its id;
# installs GStreamer's tools from Debian's packages when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
joins="${2:-20}"
gop="${GOP_SECONDS:-2}"

if ! command -v gst-launch-1.0 >/dev/null || ! gst-inspect-1.0 mpegtsmux >/dev/null 2>&1 ||
  ! gst-inspect-1.0 qtdemux >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad >/dev/null
fi
cmake --build "$build" --target vorn-road-client vorn-graph vorn-regsvr >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export VORN_PREFIX="$work/prefix"
"$build/bin/vorn-regsvr" --all >/dev/null

# Long enough for every round: three pauses of at most two intervals and
# three joins of at most one, and a margin.
clip_seconds=$((joins * 3 * (3 * gop + 1) + 20))
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t "$clip_seconds" -c:v libx264 -preset ultrafast -b:v 3800k -g $((25 * gop)) -keyint_min $((25 * gop)) \
  -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$work/clip.mp4"

port=$((20000 + RANDOM % 20000))
"$build/bin/vorn-graph" --seconds $((clip_seconds + 10)) "Media File Source" location="$work/clip.mp4" Live=1 ! \
  "VORN Network Multiplexer (2.0)" ! "VORN Network Sink (2.0)" location="zksf://127.0.0.1:$port" >/dev/null 2>&1 &
pids+=($!)
modes=(next-keyframe latest-keyframe)
for i in 0 1; do
  gst-launch-1.0 -q filesrc location="$work/clip.mp4" ! qtdemux name=d \
    d.video_0 ! queue ! h264parse config-interval=-1 ! m. \
    d.audio_0 ! queue ! aacparse ! m. \
    mpegtsmux name=m ! tcpserversink host=127.0.0.1 port=$((port + 1 + i)) sync=true sync-method="${modes[$i]}" \
    >/dev/null 2>&1 &
  pids+=($!)
done
sleep 5

join() {  # join PORT FORMAT: one join's milliseconds, or nothing when it failed
  timeout -k 2 40 "$build/bin/vorn-road-client" --port "$1" --first-key "$2" | sed -n 's/^firstkey ms=\([0-9]*\)$/\1/p' || true
}
pause() { sleep "$(awk -v r="$RANDOM" -v g="$gop" 'BEGIN { printf "%.3f", r / 32768 * 2 * g }')"; }
: >"$work/sink"; : >"$work/next"; : >"$work/latest"
for ((r = 0; r < joins; r++)); do
  pause; join "$port" zksf >>"$work/sink"
  pause; join $((port + 1)) ts >>"$work/next"
  pause; join $((port + 2)) ts >>"$work/latest"
done

# stats FILE: "count median p90 max" (nearest rank)
stats() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "0 nan nan nan"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    k = int(0.9 * NR + 0.999999); if (k < 1) k = 1
    print NR, m, v[k], v[NR] }'
}
read -r sn sm s9 sx < <(stats "$work/sink")
read -r nn nm n9 nx < <(stats "$work/next")
read -r ln lm l9 lx < <(stats "$work/latest")
echo "join to the first key frame, ${gop} s between key frames, joins at random over two intervals"
printf "%-34s %6s %10s %8s %8s\n" "server" "joins" "median ms" "p90 ms" "max ms"
printf "%-34s %6s %10s %8s %8s\n" "sink (next key frame)" "$sn/$joins" "$sm" "$s9" "$sx"
printf "%-34s %6s %10s %8s %8s\n" "tcpserversink next-keyframe" "$nn/$joins" "$nm" "$n9" "$nx"
printf "%-34s %6s %10s %8s %8s\n" "tcpserversink latest-keyframe" "$ln/$joins" "$lm" "$l9" "$lx"
awk -v a="$sm" -v b="$nm" 'BEGIN { printf "%-34s %17s\n", "ratio (sink / next-keyframe)", (b + 0 > 0) ? sprintf("%.2f", a / b) : "nan" }'
echo "(latest-keyframe bursts the cached interval: no wait for a key frame, but a start up to an interval" \
  "behind live; on a busy machine these figures are indicative only)"
