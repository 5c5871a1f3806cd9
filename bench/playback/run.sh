#!/usr/bin/env bash
# The play control and the player beside ffplay: the time to the first
# picture, stored and live, and the CPU time while playing. Run by hand:
#
#   bash bench/playback/run.sh [build-dir] [seconds]
#   RUNS=5 LOAD=16 bash bench/playback/run.sh build
#
# The same source on both sides: one 720p25 H.264/AAC clip (a key frame every
# 2 s) made with ffmpeg. ffplay plays that MP4; the play control cannot read
# MP4 and ffplay cannot read our stream format, so ours plays the .zks the
# multiplexer makes from the same MP4 (the same pictures and sound, not the
# same bytes).
#
# The same definition of the first picture on both sides: everything runs
# on an X server of the script's own (Xvfb with a black root) and
# bench_firstpicture watches the pixel at the middle of where the picture
# lands until it is no longer black (testsrc2 has no black there). It times
# from the program's start (both), from PlayUrl (the play control prints the
# monotonic clock when it calls it) and from the click on Play (the player).
# The probe looks every 10 ms (see its header): a figure is late by at most
# one gap between two looks, whose largest is printed for each case.
#
# Live, both join a stream in progress and wait for its next key frame: ours
# through the network sink (vorn-graph ... Live=1) on 127.0.0.1, ffplay an
# MPEG-TS of the same MP4 sent by `ffmpeg -re` over UDP to 127.0.0.1 (the
# nearest live input ffplay reads). Each live run joins at a random moment
# 0.5-2.5 s after the sender started, so the runs spread over the key-frame
# interval; medians of RUNS runs (3 by default), the cases alternated.
#
# LOAD=N starts N busy loops (each ended after 15 minutes at the latest, and
# by its process id when the script ends) to time the same under load.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
seconds="${2:-20}"
runs="${RUNS:-3}"
load="${LOAD:-0}"
tmp="$(mktemp -d)"
hogs=()
xvfb=""
cleanup() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export VORN_PREFIX="$tmp/prefix"

ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=1000:sample_rate=48000" \
  -t "$seconds" -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac "$tmp/clip.mp4"
"$build/bin/vorn-regsvr" --all >/dev/null 2>&1
"$build/bin/vorn-graph" "Media File Source" location="$tmp/clip.mp4" ! "VORN Network Multiplexer (2.0)" \
  ! "File writer" location="$tmp/clip.zks" >/dev/null 2>&1

mkfifo "$tmp/display"
Xvfb -displayfd 3 -br -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
read -r -t 15 display <"$tmp/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"

for ((i = 0; i < load; i++)); do
  timeout 900 sh -c 'while :; do :; done' &
  hogs+=($!)
done
[ "$load" -gt 0 ] && sleep 2

python3 - "$build" "$tmp" "$seconds" "$runs" "$load" <<'PY'
import os, random, re, socket, statistics, subprocess, sys, time

build, tmp, seconds, runs, load = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
bin_ = lambda name: os.path.join(build, "bin", name)
clip_mp4, clip_zks = os.path.join(tmp, "clip.mp4"), os.path.join(tmp, "clip.zks")
quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
env_vorn = dict(os.environ, QT_QPA_PLATFORM="xcb", VORN_AUDIO_WAV=os.path.join(tmp, "out.wav"))
env_ff = dict(os.environ, SDL_AUDIODRIVER="dummy")
limit = seconds + 15

def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def wait_for_listener(port, limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False

def first_picture(x, y, argv, env):
    out = subprocess.run([bin_("bench_firstpicture"), str(x), str(y), str(limit), "--"] + argv, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    values = dict(re.findall(r"(\w+)=(-?[\d.]+)", out))
    return {k: float(v) for k, v in values.items()}

def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()

def vorn_sender():
    port = free_port()
    p = subprocess.Popen([bin_("vorn-graph"), "Media File Source", "location=" + clip_mp4, "Live=1", "!",
                          "VORN Network Multiplexer (2.0)", "!", "VORN Network Sink (2.0)",
                          "location=zksf://127.0.0.1:%d" % port], **quiet)
    if not wait_for_listener(port, 20):
        stop(p)
        raise SystemExit("the sink never listened")
    return p, port

def ff_sender():
    port = free_port(socket.SOCK_DGRAM)
    p = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", clip_mp4,
                          "-c", "copy", "-f", "mpegts", "udp://127.0.0.1:%d?pkt_size=1316" % port], **quiet)
    return p, port

def join_later():
    time.sleep(0.5 + random.random() * 2.0)

def stored_ours():
    return first_picture(640, 360, [bin_("bench_playobject"), clip_zks, str(limit)], env_vorn)

def stored_ff():
    return first_picture(640, 360, ["ffplay", "-hide_banner", "-loglevel", "error", "-autoexit", "-left", "0",
                                    "-top", "0", clip_mp4], env_ff)

def live_ours():
    sender, port = vorn_sender()
    try:
        join_later()
        return first_picture(640, 360, [bin_("bench_playobject"), "zksf://127.0.0.1:%d" % port, "8"], env_vorn)
    finally:
        stop(sender)

def live_ff():
    sender, port = ff_sender()
    try:
        join_later()
        return first_picture(640, 360, ["ffplay", "-hide_banner", "-loglevel", "error", "-left", "0", "-top", "0",
                                        "-t", "8", "-autoexit", "udp://127.0.0.1:%d" % port], env_ff)
    finally:
        stop(sender)

def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout

def live_player_click():
    """The player as a user runs it: the address in its settings, a click
    on Play; timed from the click to the picture in its video area."""
    sender, port = vorn_sender()
    subprocess.run([bin_("vorn-reg"), "add", r"HKCU\Software\TWS\Vistrel Player\TWSettings", "Connection", "sz",
                    "127.0.0.1:%d" % port], **quiet)
    player = subprocess.Popen([bin_("Vistrel Player")], env=env_vorn, **quiet)
    try:
        window, deadline = "", time.monotonic() + 20
        while not window and time.monotonic() < deadline:
            window = (xdotool("search", "--onlyvisible", "--name", "^Vistrel Player$").split() or [""])[0]
            time.sleep(0.1)
        if not window:
            return {}
        g = dict(re.findall(r"(\w+)=(\d+)", xdotool("getwindowgeometry", "--shell", window)))
        x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        join_later()
        # Play stands 4 px from the left and 27 px above the bottom; the
        # picture's middle is the video area's.
        return first_picture(x + w // 2, y + (h - 30) // 2,
                             ["xdotool", "mousemove", str(x + 20), str(y + h - 17), "click", "1"], env_vorn)
    finally:
        stop(player)
        stop(sender)

cases = [("stored", "play control", stored_ours), ("stored", "ffplay", stored_ff),
         ("live", "play control", live_ours), ("live", "ffplay", live_ff), ("live", "player (click)", live_player_click)]
results = {c[:2]: [] for c in cases}
for r in range(runs):
    for kind, who, run in cases:
        results[(kind, who)].append(run())

def median(key, rows):
    values = [row[key] for row in rows if row.get(key, -1) >= 0]
    return (statistics.median(values), min(values), max(values), len(values)) if values else None

def show(m):
    return "%6.0f ms [%.0f-%.0f, %d runs]" % m if m else "    none"

print("clip: 1280x720 at 25 pictures/s, key frame every 2 s, H.264 + AAC, %d s; %d busy loops beside; "
      "first picture on the screen, medians [min-max]" % (seconds, load))
for kind, who, _ in cases:
    rows = results[(kind, who)]
    line = "%-6s %-15s from start %s" % (kind, who, show(median("start_to_picture_ms", rows)))
    if who == "play control":
        line += "  from PlayUrl %s" % show(median("playurl_to_picture_ms", rows))
    if who == "player (click)":
        line = "%-6s %-15s from the click %s" % (kind, who, show(median("start_to_picture_ms", rows)))
    if kind == "stored":
        cpu = median("cpu_s", rows)
        if cpu:
            line += "  CPU %.2f s" % cpu[0]
    gaps = [row["probe_gap_max_ms"] for row in rows if "probe_gap_max_ms" in row]
    seen = sum(1 for row in rows if row.get("start_to_picture_ms", -1) >= 0)
    line += "  (picture in %d of %d runs; probe gap at most %.0f ms)" % (seen, len(rows), max(gaps) if gaps else -1)
    print(line)
for kind in ("stored", "live"):
    ours, theirs = median("start_to_picture_ms", results[(kind, "play control")]), \
        median("start_to_picture_ms", results[(kind, "ffplay")])
    if ours and theirs:
        print("ratio first picture from start, %s (play control / ffplay): %.2f" % (kind, ours[0] / theirs[0]))
ours, theirs = median("cpu_s", results[("stored", "play control")]), median("cpu_s", results[("stored", "ffplay")])
if ours and theirs:
    print("ratio CPU playing the stored clip (play control / ffplay): %.2f" % (ours[0] / theirs[0]))
PY
