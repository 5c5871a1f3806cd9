#!/usr/bin/env bash
# The sink's fan-out beside GStreamer's tcpserversink, on the same bytes and
# with the same client program.
#
#   bash bench/fanout/fanout.sh [build-dir] [clients...]     (default: build 1 100 1000)
#
# One 4 Mbit/s stream (a 720p test pattern with a tone, encoded by ffmpeg
# and multiplexed by our multiplexer into a stream file) is replayed at its
# own pace by bench_fanout_serve: through the network sink in its own
# process, or as bytes into `gst-launch-1.0 fdsrc ! tcpserversink`. For N
# clients (vorn-road-client, several processes for large N) it prints the
# server's CPU per delivered MB, the slowest client's received rate, and the
# p50/p99 delay from the replaying server's output to each client's receipt;
# ours, the peer's and the ratio (ours / peer's: below 1 is better for CPU
# and delay, above 1 for the rate).
#
# Installs GStreamer's tools from Debian's packages when they are missing
# (not the test command's business). Runs on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 100 1000)

if ! command -v gst-launch-1.0 >/dev/null || ! gst-inspect-1.0 tcpserversink >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    gstreamer1.0-tools gstreamer1.0-plugins-base >/dev/null
fi
cmake --build "$build" --target bench_fanout_serve vorn-road-client vorn-graph vorn-regsvr >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export VORN_PREFIX="$work/prefix"
"$build/bin/vorn-regsvr" --all >/dev/null

seconds=20     # each run
settle=3       # clients connect, then are measured for the rest
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 30 -c:v libx264 -preset veryfast -b:v 3800k -maxrate 4000k -bufsize 4000k -g 50 -pix_fmt yuv420p \
  -c:a aac -b:a 128k "$work/clip.mp4"
"$build/bin/vorn-graph" "Media File Source" location="$work/clip.mp4" ! "VORN Network Multiplexer (2.0)" ! \
  "File writer" location="$work/clip.zks" 2>/dev/null
echo "stream: $(stat -c %s "$work/clip.zks") bytes for 30 s"

port=$((20000 + RANDOM % 20000))
# A thousand clients need more than the default 1024 descriptors; our
# platform raises its own limit, the peer's process inherits this one.
ulimit -n "$(ulimit -Hn)"

cpu_ms() {  # utime + stime of a process, in ms
  awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$1/stat"
}

# run_clients N PORT OUT: N clients in processes of at most 250 each.
run_clients() {
  local n=$1 p=$2 out=$3 per=250 cpids=() i=0
  while [ "$n" -gt 0 ]; do
    local k=$(( n < per ? n : per ))
    "$build/bin/vorn-road-client" --port "$p" --clients "$k" --seconds $((seconds - settle - 2)) --latency --nocrc \
      > "$out.$i" 2>/dev/null &
    cpids+=($!)
    n=$((n - k)); i=$((i + 1))
  done
  for c in "${cpids[@]}"; do wait "$c" || true; done
}

# measure SERVER_PID N: prints "cpu_ms bytes minrate_kBps p50us p99us"
measure() {
  local spid=$1 n=$2 out="$work/clients"
  rm -f "$out".*
  local c0; c0=$(cpu_ms "$spid")
  run_clients "$n" "$port" "$out"
  local c1; c1=$(cpu_ms "$spid")
  local window=$((seconds - settle - 2))
  # Per-client byte counts and the delays' percentiles over all processes.
  cat "$out".* | awk -v cpu=$((c1 - c0)) -v w="$window" '
    /^client / { for (i = 1; i <= NF; i++) if ($i ~ /^bytes=/) { v = substr($i, 7) + 0; tot += v; if (min == "" || v < min) min = v } }
    /^summary / { for (i = 1; i <= NF; i++) { if ($i ~ /^p50us=/) p50 = p50 " " substr($i, 7); if ($i ~ /^p99us=/) p99 = p99 " " substr($i, 7) } }
    END {
      n50 = split(p50, a); n99 = split(p99, q); m50 = 0; m99 = 0
      for (i = 1; i <= n50; i++) if (a[i] > m50) m50 = a[i]
      for (i = 1; i <= n99; i++) if (q[i] > m99) m99 = q[i]
      printf "%d %.0f %.1f %d %d\n", cpu, tot, min / w / 1000, m50, m99 }'
}

printf "%-6s %-8s %12s %12s %14s %10s %10s\n" clients server "cpu ms/MB" "bytes" "slowest kB/s" "p50 us" "p99 us"
for n in "${counts[@]}"; do
  declare -A row=()
  for server in vorn gst; do
    port=$((port + 1))
    if [ "$server" = vorn ]; then
      "$build/bin/bench_fanout_serve" --stream "$work/clip.zks" --seconds "$seconds" --port "$port" 2>"$work/serve.err" &
      spid=$!
    else
      "$build/bin/bench_fanout_serve" --stream "$work/clip.zks" --seconds "$seconds" --stdout 2>"$work/serve.err" |
        gst-launch-1.0 -q fdsrc fd=0 blocksize=65536 ! tcpserversink host=127.0.0.1 port="$port" sync=false \
          sync-method=latest recover-policy=keyframe timeout=15000000000 &
      spid=$!
    fi
    pids+=($spid)
    sleep "$settle"
    read -r cpu bytes minrate p50 p99 < <(measure "$spid" "$n")
    wait "$spid" 2>/dev/null || true
    mb=$(awk -v b="$bytes" 'BEGIN { printf "%.3f", b / 1e6 }')
    per=$(awk -v c="$cpu" -v m="$mb" 'BEGIN { if (m > 0) printf "%.2f", c / m; else print "nan" }')
    printf "%-6s %-8s %12s %12s %14s %10s %10s\n" "$n" "$server" "$per" "$bytes" "$minrate" "$p50" "$p99"
    row[$server]="$per $minrate $p50 $p99"
  done
  read -r vc vr v50 v99 <<<"${row[vorn]}"
  read -r gc gr g50 g99 <<<"${row[gst]}"
  awk -v n="$n" -v vc="$vc" -v gc="$gc" -v vr="$vr" -v gr="$gr" -v v50="$v50" -v g50="$g50" -v v99="$v99" -v g99="$g99" '
    function r(a, b) { return (b > 0) ? sprintf("%.2f", a / b) : "nan" }
    BEGIN { printf "%-6s %-8s %12s %12s %14s %10s %10s\n", n, "ratio", r(vc, gc), "", r(vr, gr), r(v50, g50), r(v99, g99) }'
done
