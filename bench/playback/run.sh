#!/usr/bin/env bash
# The play control beside ffplay on the same 720p25 clip: the time from the
# start of playing to the first picture and the CPU used while playing to
# the end, printed for both with the ratio. Run by hand:
#
#   bash bench/playback/run.sh [build-dir] [seconds]
#
# The play control reads the clip as a stored stream (the multiplexer's
# .zks made from it); ffplay reads the MP4 it was made from: the same
# pictures and sound. Both draw offscreen and send their sound to a file.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
seconds="${2:-10}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export VORN_PREFIX="$tmp/prefix"

ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=1000:sample_rate=48000" \
  -t "$seconds" -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac "$tmp/clip.mp4"
"$build/bin/vorn-regsvr" --all >/dev/null
"$build/bin/vorn-graph" "Media File Source" location="$tmp/clip.mp4" ! "VORN Network Multiplexer (2.0)" \
  ! "File writer" location="$tmp/clip.zks" >/dev/null

vorn="$(VORN_AUDIO_WAV="$tmp/vorn.wav" QT_QPA_PLATFORM=offscreen \
  "$build/bin/bench_playobject" "$tmp/clip.zks" $((seconds * 3)) 2>/dev/null | tail -1)"

ffplay_line="$(python3 - "$tmp" <<'PY'
import os, re, resource, subprocess, sys, time
tmp = sys.argv[1]
env = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="disk",
           SDL_DISKAUDIOFILE=os.path.join(tmp, "ffplay.raw"))
t0 = time.monotonic()
p = subprocess.Popen(["ffplay", "-hide_banner", "-autoexit", "-loglevel", "info", "-vf", "showinfo",
                      os.path.join(tmp, "clip.mp4")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.PIPE, env=env, text=True, errors="replace")
first = -1.0
for line in p.stderr:
    if first < 0 and re.search(r"\bn:\s*0\b", line):
        first = (time.monotonic() - t0) * 1000.0
p.wait()
wall = time.monotonic() - t0
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("first_picture_ms=%.1f cpu_s=%.3f wall_s=%.3f" % (first, u.ru_utime + u.ru_stime, wall))
PY
)"

field() { sed -n "s/.*$2=\([-0-9.]*\).*/\1/p" <<<"$1"; }
echo "clip: 1280x720 at 25 pictures/s, H.264 + AAC, ${seconds} s"
echo "play control: $vorn"
echo "ffplay:       $ffplay_line"
python3 - "$(field "$vorn" first_picture_ms)" "$(field "$ffplay_line" first_picture_ms)" \
  "$(field "$vorn" cpu_s)" "$(field "$ffplay_line" cpu_s)" <<'PY'
import sys
vf, ff, vc, fc = map(float, sys.argv[1:])
print("ratio first picture (play control / ffplay): %.2f" % (vf / ff if ff > 0 else float("nan")))
print("ratio CPU (play control / ffplay):           %.2f" % (vc / fc if fc > 0 else float("nan")))
PY
