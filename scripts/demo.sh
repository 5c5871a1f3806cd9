#!/usr/bin/env bash
# The system's main job: installs the packages, builds, registers every
# component into the prefix, then serves a clip live on 127.0.0.1 and reads
# it back from a second process:
#
#   sender: Media File Source (live pace) ! VORN Network Multiplexer ! VORN Network Sink (zksf://127.0.0.1:PORT)
#   reader: vorn-graph render zksf://127.0.0.1:PORT --dump   (live network reader ! demultiplexer ! dump)
#
# Usage: bash scripts/demo.sh [media-file]   (default: a generated 20 s clip)
# VORN_DEMO_PORT sets the port (default 27015). The prefix is $VORN_PREFIX,
# by default ~/.local/share/vorn.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2"

bin=build/bin
"$bin/vorn-regsvr" --all

work="$(mktemp -d)"
sender=""
cleanup() {
  if [ -n "$sender" ]; then kill "$sender" 2>/dev/null || true; wait "$sender" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

input="${1:-}"
if [ -z "$input" ]; then
  input="$work/clip.mp4"
  echo "demo: generating a 20 s test clip (H.264 video, AAC audio)"
  ffmpeg -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 \
         -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 \
         -c:v libx264 -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k "$input"
fi

port="${VORN_DEMO_PORT:-27015}"
url="zksf://127.0.0.1:$port"
echo "demo: serving $input live on $url"
"$bin/vorn-graph" "Media File Source" location="$input" Live=1 \
  ! "VORN Network Multiplexer (2.0)" ! "VORN Network Sink (2.0)" location="$url" 2>"$work/sender.err" &
sender=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$sender" 2>/dev/null; then cat "$work/sender.err" >&2; echo "demo: the sender failed" >&2; exit 1; fi
  sleep 0.1
done

echo "demo: reading $url from a second process for 8 s (one line per sample, the first three of each stream)"
"$bin/vorn-graph" --seconds 8 render "$url" --dump | awk '
  { pin = $0; sub(/ (start=|eos).*/, "", pin) }
  / eos$/ { next }
  { n[pin]++; if (n[pin] <= 3) print }
  END { for (p in n) printf "demo: %s delivered %d samples\n", p, n[p] }'
