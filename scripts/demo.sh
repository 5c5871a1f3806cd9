#!/usr/bin/env bash
# The system's main job: installs the packages, builds, registers every
# component into the prefix, serves a clip live on 127.0.0.1 and plays it in
# the player:
#
#   sender: Media File Source (live pace) ! VORN Network Multiplexer ! VORN Network Sink (zksf://127.0.0.1:PORT)
#   player: Vistrel Player, its address set to 127.0.0.1:PORT (live network
#           reader ! demultiplexer ! decoders ! renderers, in its play control)
#
# With a display ($DISPLAY set) the player shows there: press Play, close it
# when done, and the demo stops the sender. Without one it plays for a few
# seconds under Xvfb, pressing Play with xdotool, and writes a screenshot
# (PNG) and the audio level it measured from the player's sound (a WAV
# capture), and says where.
#
# Usage: bash scripts/demo.sh [media-file]   (default: a generated 20 s clip)
# VORN_DEMO_PORT sets the port (default 27015); VORN_DEMO_OUT the folder of
# the screenshot and the sound (default: a new folder below /tmp). The
# prefix is $VORN_PREFIX, by default ~/.local/share/vorn.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2"

bin=build/bin
"$bin/vorn-regsvr" --all

work="$(mktemp -d)"
sender=""
player=""
xserver=""
stop() {  # ends one process that this script started, by its id
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop "$player"
  stop "$sender"
  stop "$xserver"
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

# The player, pointed at the stream through its settings.
"$bin/vorn-reg" add 'HKCU\Software\TWS\Vistrel Player\TWSettings' Connection sz "127.0.0.1:$port"
player_bin="$bin/Vistrel Player"

if [ -n "${DISPLAY:-}" ]; then
  echo "demo: the player opens on $DISPLAY with the address 127.0.0.1:$port; press Play, close it when done"
  "$player_bin" || true
  echo "demo: the player closed; stopping the sender"
  exit 0
fi

out="${VORN_DEMO_OUT:-$(mktemp -d /tmp/vorn-demo.XXXXXX)}"
mkdir -p "$out"
echo "demo: no display; playing under Xvfb for 6 s"
exec 4> >(cat >"$work/displayfd")
Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.err" &
xserver=$!
exec 4>&-
for _ in $(seq 100); do
  if [ -s "$work/displayfd" ]; then break; fi
  sleep 0.1
done
if [ ! -s "$work/displayfd" ]; then cat "$work/xvfb.err" >&2; echo "demo: Xvfb did not start" >&2; exit 1; fi
export DISPLAY=":$(head -n1 "$work/displayfd")"
export VORN_AUDIO_WAV="$out/sound.wav"
"$player_bin" 2>"$work/player.err" &
player=$!
window=""
for _ in $(seq 100); do
  window="$(xdotool search --onlyvisible --name '^Vistrel Player$' 2>/dev/null | head -n1 || true)"
  if [ -n "$window" ]; then break; fi
  sleep 0.1
done
if [ -z "$window" ]; then cat "$work/player.err" >&2; echo "demo: the player's window never showed" >&2; exit 1; fi
eval "$(xdotool getwindowgeometry --shell "$window")"
# The Play button: the bottom strip's left button.
xdotool mousemove $((X + 19)) $((Y + HEIGHT - 17)) click 1 mousemove 0 0
sleep 6
# Original zoom fitted the window to the picture: its place and size now.
eval "$(xdotool getwindowgeometry --shell "$window")"
xwd -root -silent -out "$work/screen.xwd"
ffmpeg -loglevel error -y -i "$work/screen.xwd" -vf "crop=$WIDTH:$HEIGHT:$X:$Y" "$out/player.png"
# Stop (the same button), so the renderer closes its capture.
xdotool mousemove $((X + 19)) $((Y + HEIGHT - 17)) click 1 mousemove 0 0
sleep 1
stop "$player"; player=""
if [ -s "$VORN_AUDIO_WAV" ] && [ "$(stat -c %s "$VORN_AUDIO_WAV")" -gt 44 ]; then
  rate=$(od -An -tu4 -j24 -N4 "$VORN_AUDIO_WAV" | tr -d ' ')
  channels=$(od -An -tu2 -j22 -N2 "$VORN_AUDIO_WAV" | tr -d ' ')
  level="$(ffmpeg -hide_banner -nostats -f s16le -ar "$rate" -ac "$channels" -skip_initial_bytes 44 \
             -i "$VORN_AUDIO_WAV" -af volumedetect -f null - 2>&1 | grep -E 'mean_volume|max_volume' | sed 's/.*\] //')"
  seconds=$(( ($(stat -c %s "$VORN_AUDIO_WAV") - 44) / (rate * channels * 2) ))
  echo "demo: the player played ${seconds} s of sound at $rate Hz, $channels channel(s):"
  echo "$level" | sed 's/^/demo:   /'
else
  echo "demo: the player wrote no sound (see $work/player.err)" >&2
fi
echo "demo: screenshot of the player: $out/player.png"
echo "demo: the player's sound: $VORN_AUDIO_WAV"
