#!/usr/bin/env bash
# The play control beside ffplay on the same 720p25 clip: the time from the
# program's start to the first picture, and the CPU time used while playing
# to the end, printed for both with the ratios. Run by hand:
#
#   bash bench/playback/run.sh [build-dir] [seconds]
#
# The play control reads the clip as a stored stream (the multiplexer's
# .zks made from it); ffplay reads the MP4 it was made from: the same
# pictures and sound. Both draw offscreen; the play control writes its sound
# to a WAV file, ffplay to SDL's dummy output.
#
# The live case: a sending vorn-graph serves the same MP4 at its own pace
# through the multiplexer and the network sink on 127.0.0.1, and the play
# control opens zksf://127.0.0.1:PORT (its first picture waits for the next
# key frame at the live edge, one every 2 s); ffplay cannot read the stream
# format, so its figures are those of the same MP4.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
seconds="${2:-10}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export VORN_PREFIX="$tmp/prefix"

ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=1000:sample_rate=48000" \
  -t "$seconds" -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac "$tmp/clip.mp4"
"$build/bin/vorn-regsvr" --all >/dev/null 2>&1
"$build/bin/vorn-graph" "Media File Source" location="$tmp/clip.mp4" ! "VORN Network Multiplexer (2.0)" \
  ! "File writer" location="$tmp/clip.zks" >/dev/null 2>&1

python3 - "$build" "$tmp" "$seconds" <<'PY'
import os, resource, subprocess, sys, time

build, tmp, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def wait_for_listener(port, seconds):
    import socket
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False

def timed(argv, env, marker):
    """Runs argv; the time from its start to the first output line holding
    marker, its CPU time, its wall time and its last stdout line."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=dict(os.environ, **env), text=True, errors="replace")
    first, last = -1.0, ""
    for line in p.stdout:
        if first < 0 and marker(line):
            first = (time.monotonic() - t0) * 1000.0
        last = line.strip()
    p.wait()
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return first, cpu, wall, last

vorn = timed([os.path.join(build, "bin", "bench_playobject"), os.path.join(tmp, "clip.zks"), str(seconds * 3)],
             {"QT_QPA_PLATFORM": "offscreen", "VORN_AUDIO_WAV": os.path.join(tmp, "vorn.wav")},
             lambda l: l.startswith("first picture"))
ff = timed(["ffplay", "-hide_banner", "-autoexit", "-loglevel", "info", "-vf", "showinfo",
            os.path.join(tmp, "clip.mp4")],
           {"SDL_VIDEODRIVER": "offscreen", "SDL_AUDIODRIVER": "dummy"},
           lambda l: "Parsed_showinfo" in l and " n:   0 " in l)

port = free_port()
sender = subprocess.Popen([os.path.join(build, "bin", "vorn-graph"), "Media File Source",
                           "location=" + os.path.join(tmp, "clip.mp4"), "Live=1", "!",
                           "VORN Network Multiplexer (2.0)", "!", "VORN Network Sink (2.0)",
                           "location=zksf://127.0.0.1:%d" % port],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
live = (-1.0, 0.0, 0.0, "the sink never listened")
try:
    if wait_for_listener(port, 20):
        live = timed([os.path.join(build, "bin", "bench_playobject"), "zksf://127.0.0.1:%d" % port,
                      str(seconds + 5)],
                     {"QT_QPA_PLATFORM": "offscreen", "VORN_AUDIO_WAV": os.path.join(tmp, "live.wav")},
                     lambda l: l.startswith("first picture"))
finally:
    sender.terminate()
    sender.wait()

print("clip: 1280x720 at 25 pictures/s, H.264 + AAC, %d s" % seconds)
print("play control: first picture %.0f ms after start (%s), CPU %.2f s in %.2f s"
      % (vorn[0], vorn[3], vorn[1], vorn[2]))
print("ffplay:       first picture %.0f ms after start, CPU %.2f s in %.2f s" % (ff[0], ff[1], ff[2]))
if ff[0] > 0 and vorn[0] > 0:
    print("ratio first picture (play control / ffplay): %.2f" % (vorn[0] / ff[0]))
if ff[1] > 0:
    print("ratio CPU (play control / ffplay):           %.2f" % (vorn[1] / ff[1]))
print("live play control (zksf://127.0.0.1:%d through the sink): first picture %.0f ms after start (%s), "
      "CPU %.2f s in %.2f s" % (port, live[0], live[3], live[1], live[2]))
if ff[0] > 0 and live[0] > 0:
    print("ratio first picture (live play control / ffplay on the file): %.2f" % (live[0] / ff[0]))
if ff[1] > 0 and live[2] > 0 and ff[2] > 0:
    print("ratio CPU per second played (live play control / ffplay):    %.2f"
          % ((live[1] / live[2]) / (ff[1] / ff[2])))
PY
