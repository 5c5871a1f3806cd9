#!/usr/bin/env bash
# Join latency: how long a client that connects to a running live stream
# waits for the first key frame it could decode, through the network sink
# and through GStreamer's tcpserversink (sync-method=latest-keyframe, the
# same clip's video as an MPEG transport stream), measured by the same
# client program (vorn-road-client --first-key).
#
#   bash bench/fanout/join.sh [build-dir] [joins]     (default: build 12)
#
# Prints each server's median and maximum and the ratio of the medians
# (ours / peer's: below 1 is better). Runs on 127.0.0.1 only; installs
# GStreamer's tools from Debian's packages when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
joins="${2:-12}"

if ! command -v gst-launch-1.0 >/dev/null || ! gst-inspect-1.0 mpegtsmux >/dev/null 2>&1; then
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

# Two seconds between key frames, as live encoders commonly send.
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 60 -c:v libx264 -preset veryfast -b:v 3800k -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k "$work/clip.mp4"

port=$((20000 + RANDOM % 20000))
"$build/bin/vorn-graph" "Media File Source" location="$work/clip.mp4" Live=1 ! "VORN Network Multiplexer (2.0)" ! \
  "VORN Network Sink (2.0)" location="zksf://127.0.0.1:$port" 2>/dev/null &
pids+=($!)
gst-launch-1.0 -q filesrc location="$work/clip.mp4" ! qtdemux name=d d.video_0 ! h264parse config-interval=-1 ! \
  mpegtsmux ! tcpserversink host=127.0.0.1 port=$((port + 1)) sync=true sync-method=latest-keyframe >/dev/null 2>&1 &
pids+=($!)
sleep 5

measure() {  # measure PORT FORMAT: one join's milliseconds per line
  for _ in $(seq "$joins"); do
    "$build/bin/vorn-road-client" --port "$1" --first-key "$2" | sed -n 's/^firstkey ms=//p'
    sleep 0.7
  done
}
ours=$(measure "$port" zksf | sort -n)
peer=$(measure $((port + 1)) ts | sort -n)
median() { awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
om=$(echo "$ours" | median); pm=$(echo "$peer" | median)
printf "%-22s %10s %10s\n" "join to key frame" "median ms" "max ms"
printf "%-22s %10s %10s\n" "sink" "$om" "$(echo "$ours" | tail -1)"
printf "%-22s %10s %10s\n" "tcpserversink" "$pm" "$(echo "$peer" | tail -1)"
awk -v a="$om" -v b="$pm" 'BEGIN { printf "%-22s %10s\n", "ratio (sink / peer)", (b > 0) ? sprintf("%.2f", a / b) : "peer 0 ms" }'
