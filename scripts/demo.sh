#!/usr/bin/env bash
# The system's main job, as far as it is built: installs the packages, builds,
# registers every component into the prefix, then carries a clip through the
# streaming format and back:
#
#   Media File Source (live pace) ! VORN Network Multiplexer ! File writer -> demo.zks
#   vorn-graph render demo.zks --dump   (file source ! demultiplexer ! dump)
#
# Usage: bash scripts/demo.sh [media-file]   (default: a generated 10 s clip)
# The prefix is $VORN_PREFIX, by default ~/.local/share/vorn.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2"

bin=build/bin
"$bin/vorn-regsvr" --all

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

input="${1:-}"
if [ -z "$input" ]; then
  input="$work/clip.mp4"
  echo "demo: generating a 10 s test clip (H.264 video, AAC audio)"
  ffmpeg -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 \
         -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 \
         -c:v libx264 -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k "$input"
fi

if [ ! -f build/lib/QVNetMux.so ]; then
  echo "demo: the multiplexer is not built yet; nothing more to show" >&2
  exit 1
fi

out="$work/demo.zks"
echo "demo: multiplexing $input into the streaming format at the live pace"
"$bin/vorn-graph" "Media File Source" location="$input" Live=1 \
  ! "VORN Network Multiplexer (2.0)" ! "File writer" location="$out"
echo "demo: wrote $(stat -c %s "$out") bytes of stream packets"

if [ ! -f build/lib/QVNetDmx.so ]; then
  echo "demo: the demultiplexer is not built yet; stopping here" >&2
  exit 0
fi

echo "demo: playing the stream back through the demultiplexer (one line per sample)"
"$bin/vorn-graph" render "$out" --dump | awk '
  { pin = $0; sub(/ (start=|eos).*/, "", pin) }
  / eos$/ { next }
  { n[pin]++; if (n[pin] <= 3) print }
  END { for (p in n) printf "demo: %s delivered %d samples\n", p, n[p] }'
