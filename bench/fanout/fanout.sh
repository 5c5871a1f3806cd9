#!/usr/bin/env bash
# The sink's fan-out beside GStreamer's tcpserversink: the same bytes, the
# same replaying program, the same clients, the same queue bound.
#
#   bash bench/fanout/fanout.sh [build-dir] [clients...]     (default: build 10 100 1000)
#   ROUNDS=1 (runs per row, alternated: ours, peer, ours, ...; ratios of the
#   medians)  RUN_SECONDS=15 (each client's run)  PACE_MS=4
#   FEEDS="replay live" (which feeds, each a row per client count)
#   MISBEHAVE="80 20" (readers and never-reading clients of the last row,
#   replay feed; empty: no such row)
#
# What is measured, on both sides alike:
# - The stream: a 4 Mbit/s 720p test pattern with a tone, encoded by ffmpeg.
#   Two feeds bring it to both servers, each the same for both:
#   replay: multiplexed by our multiplexer into a stream file, which
#     bench_fanout_serve replays at its own pace one packet per write, as a
#     live encoder would, stamping each sample with its departure time: into
#     the network sink in its own process (ours), or as bytes through a pipe
#     into `gst-launch-1.0 fdsrc ! tcpserversink` (the peer).
#   live: the product's own front end, `vorn-graph "Media File Source"
#     Live=1 ! "VORN Network Multiplexer (2.0)"`, which writes the packets in
#     bursts of several at each step of the multiplexer's interleaving: into
#     "VORN Network Sink (2.0)" in the same process (ours), or through "File
#     writer" into a pipe to the same gst-launch (the peer, whose fdsrc then
#     reads a burst at a time). No departure stamps: no delay figures.
# - The clients (bench_fanout_client, in processes of at most 250) connect
#   one every PACE_MS ms, with non-blocking connects, and read from their
#   first byte while the others connect; the window for rates opens when
#   every connect has ended. The peer's five-deep listen backlog then costs
#   connect time (printed as the slowest connect), not reading time.
# - Server CPU (user+sys from /proc) over the clients' whole run, per MB the
#   readers received: ours is the one process (replayer or front end, and
#   the sink); the peer's is the same replayer or front end plus gst-launch,
#   so both count the feed.
# - Queue bound: the sink keeps at most 128 chunks of 16 KiB per client and
#   drops the oldest beyond that; the peer gets the same 2 MiB as
#   units-soft-max in bytes with recover-policy=latest (its byte buffers
#   carry no key-frame flags, so keyframe would pick the same buffer), and
#   units-max of 8 MiB, past which it drops the client.
# - delivered: the bytes the readers received in the window over what the
#   stream's rate would give all of them; slowest: the slowest reader's
#   rate in the window as a share of the stream's rate; p50/p99: the delay
#   from the replayer's stamp to receipt (the worst process's figure).
# - RSS: the server's resident memory (ours: the one process; the peer's:
#   replayer plus gst-launch), the largest seen while the clients ran and
#   2 s after they left.
# - The misbehaving row: MISBEHAVE's readers beside its never-reading
#   clients, spread among them; delivery, CPU per MB and RSS are the
#   readers'.
# Ratios are ours over the peer's: below 1 is better for CPU, delay and
# RSS, above 1 for delivery.
#
# Every process started here is ended by its id, each run is bounded (the
# servers by their own run time and a kill after a grace period, the client
# processes by `timeout`). Installs GStreamer's tools from Debian's packages
# when they are missing. Runs on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10 100 1000)
rounds="${ROUNDS:-1}"
run_seconds="${RUN_SECONDS:-15}"
pace_ms="${PACE_MS:-4}"
misbehave="${MISBEHAVE-80 20}"
read -r -a feeds <<<"${FEEDS:-replay live}"

. "$(dirname "$0")/benchlib.sh"
need_gstreamer tcpserversink gstreamer1.0-plugins-base
cmake --build "$build" --target bench_fanout_serve bench_fanout_client vorn-graph vorn-regsvr >/dev/null

export VORN_PREFIX="$work/prefix"
"$build/bin/vorn-regsvr" --all >/dev/null

settle=2       # the server runs alone first
linger=5       # and on after the clients, for the RSS 2 s after them
server_seconds=$((settle + run_seconds + 2 + linger))
# The live feed plays the clip once, from its start, for the whole run.
clip_seconds=$((server_seconds + 6 > 30 ? server_seconds + 6 : 30))
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t "$clip_seconds" -c:v libx264 -preset veryfast -b:v 3800k -maxrate 4000k -bufsize 4000k -g 50 -pix_fmt yuv420p \
  -c:a aac -b:a 128k "$work/clip.mp4"
"$build/bin/vorn-graph" "Media File Source" location="$work/clip.mp4" ! "VORN Network Multiplexer (2.0)" ! \
  "File writer" location="$work/clip.zks" 2>/dev/null
stream_bytes=$(stat -c %s "$work/clip.zks")
stream_Bps=$((stream_bytes / clip_seconds))
echo "stream: $stream_bytes bytes for $clip_seconds s ($((stream_Bps * 8 / 1000)) kbit/s); clients connect every $pace_ms ms" \
  "and read from their first byte; $run_seconds s per run; $rounds round(s) alternated; feeds: ${feeds[*]}"
echo "server CPU: ours the replayer (or front end) with the sink in one process, the peer's the same replayer" \
  "(or front end) plus gst-launch; peer queue: 2 MiB soft (recover-policy=latest), 8 MiB max, as the sink's 2 MiB"

# A thousand clients need more than the default 1024 descriptors; our
# platform raises its own limit, the peer's process inherits this one.
ulimit -n "$(ulimit -Hn)"
per_process=250

rss_kb() {
  local total=0 p v
  for p in "$@"; do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
# Ends a process we started: it had its grace period to end by itself.
finish() {
  local p
  for p in "$@"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

# The product's front end into PIPE_END ("!"-separated filters after the
# multiplexer), for the live feed; its output kept for a failed run.
front_end() {
  exec "$build/bin/vorn-graph" --seconds "$server_seconds" "Media File Source" location="$work/clip.mp4" Live=1 ! \
    "VORN Network Multiplexer (2.0)" ! "$@"
}

# run FEED SERVER READERS IDLE: prints
# "cpu_ms bytes delivered_pct slowest_pct connect_max_ms p50us p99us rss_during_kb rss_after_kb"
run() {
  local feed=$1 server=$2 readers=$3 idle=$4 spids=()
  port=$(free_ports 1)
  if [ "$feed" = live ] && [ "$server" = vorn ]; then
    front_end "VORN Network Sink (2.0)" location="zksf://127.0.0.1:$port" >"$work/serve.err" 2>&1 &
    spids=($!)
  elif [ "$feed" = live ]; then
    rm -f "$work/pipe"
    mkfifo "$work/pipe"
    front_end "File writer" location="$work/pipe" >"$work/serve.err" 2>&1 &
    spids=($!)
    gst-launch-1.0 -q fdsrc fd=0 blocksize=65536 ! tcpserversink host=127.0.0.1 port="$port" sync=false \
      sync-method=latest unit-format=bytes units-soft-max=2097152 units-max=8388608 recover-policy=latest \
      <"$work/pipe" >/dev/null 2>&1 &
    spids+=($!)
  elif [ "$server" = vorn ]; then
    "$build/bin/bench_fanout_serve" --stream "$work/clip.zks" --seconds "$server_seconds" --port "$port" \
      >/dev/null 2>"$work/serve.err" &
    spids=($!)
  else
    rm -f "$work/pipe"
    mkfifo "$work/pipe"
    "$build/bin/bench_fanout_serve" --stream "$work/clip.zks" --seconds "$server_seconds" --stdout \
      >"$work/pipe" 2>"$work/serve.err" &
    spids=($!)
    gst-launch-1.0 -q fdsrc fd=0 blocksize=65536 ! tcpserversink host=127.0.0.1 port="$port" sync=false \
      sync-method=latest unit-format=bytes units-soft-max=2097152 units-max=8388608 recover-policy=latest \
      <"$work/pipe" >/dev/null 2>&1 &
    spids+=($!)
  fi
  pids+=("${spids[@]}")
  sleep "$settle"

  local total=$((readers + idle)) procs i cpids=() out="$work/clients"
  rm -f "$out".*
  procs=$(((total + per_process - 1) / per_process))
  local c0; c0=$(cpu_ms "${spids[@]}")
  for ((i = 0; i < procs; i++)); do
    # Process i takes every procs-th client, so the paces interleave.
    local r=$(((readers + procs - 1 - i) / procs)) k=$(((idle + procs - 1 - i) / procs))
    [ $((r + k)) -gt 0 ] || continue
    timeout -k 2 $((run_seconds + 10)) "$build/bin/bench_fanout_client" --port "$port" --clients "$r" --idle "$k" \
      --pace-ms "$(awk -v p="$pace_ms" -v n="$procs" 'BEGIN { print p * n }')" \
      --start-ms "$(awk -v p="$pace_ms" -v i="$i" 'BEGIN { print p * i }')" --seconds "$run_seconds" \
      >"$out.$i" 2>/dev/null &
    cpids+=($!)
  done
  pids+=("${cpids[@]}")
  local peak=0 now
  for ((i = 0; i < (run_seconds + 12) * 4; i++)); do
    local alive=0 c
    for c in "${cpids[@]}"; do kill -0 "$c" 2>/dev/null && alive=1; done
    now=$(rss_kb "${spids[@]}")
    [ "$now" -gt "$peak" ] && peak=$now
    [ $alive -eq 1 ] || break
    sleep 0.25
  done
  for c in "${cpids[@]}"; do wait "$c" 2>/dev/null || true; done
  local c1; c1=$(cpu_ms "${spids[@]}")
  sleep 2
  local after; after=$(rss_kb "${spids[@]}")
  finish "${spids[@]}"
  cat "$out".* | awk -v cpu=$((c1 - c0)) -v bps="$stream_Bps" -v peak="$peak" -v after="$after" '
    /^summary / {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      readers += f["readers"]; bytes += f["bytes"]; wbytes += f["window_bytes"]
      if (f["readers"] > 0) {
        expect += f["readers"] * bps * f["window_ms"] / 1000
        if (minr == "" || f["min_kBps"] < minr) minr = f["min_kBps"]
      }
      if (f["connect_maxms"] > cmax) cmax = f["connect_maxms"]
      if (f["p50us"] > p50) p50 = f["p50us"]
      if (f["p99us"] > p99) p99 = f["p99us"]
    }
    END {
      printf "%d %.0f %.1f %.1f %d %d %d %d %d\n", cpu, bytes, (expect > 0) ? 100 * wbytes / expect : 0,
        100 * minr * 1000 / bps, cmax, p50, p99, peak, after }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

header() {
  printf "%-7s %-12s %-6s %10s %10s %9s %11s %8s %8s %9s %9s\n" feed clients server "cpu ms/MB" delivered% slowest% \
    "connect ms" "p50 ms" "p99 ms" "RSS MB" "after MB"
}
# A column's values, one a line (none for a column the feed leaves empty).
values() { tr ' ' '\n' | { grep . || true; }; }
# The range of a column's values: "min-max".
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR) printf "%s-%s", lo, hi; else print "nan" }'; }

# row FEED LABEL READERS IDLE: ROUNDS alternated runs of both, each
# printed, then the ratios of the medians and the CPU per MB's medians and
# ranges.
row() {
  local feed=$1 label=$2 readers=$3 idle=$4 r server
  declare -A col=()
  for ((r = 0; r < rounds; r++)); do
    for server in vorn gst; do
      local cpu bytes dl slow cmax p50 p99 peak after per d50 d99
      # Not in a subshell: the processes a run starts stay in this shell's
      # list, for the clean-up on an interruption.
      run "$feed" "$server" "$readers" "$idle" >"$work/result"
      read -r cpu bytes dl slow cmax p50 p99 peak after <"$work/result"
      per=$(awk -v c="$cpu" -v b="$bytes" 'BEGIN { if (b > 0) printf "%.2f", c / (b / 1e6); else print "nan" }')
      if [ "$feed" = live ]; then
        d50=-; d99=-; p99=""
      else
        d50=$(awk -v v="$p50" 'BEGIN { printf "%.1f", v / 1000 }'); d99=$(awk -v v="$p99" 'BEGIN { printf "%.1f", v / 1000 }')
      fi
      printf "%-7s %-12s %-6s %10s %10s %9s %11s %8s %8s %9.1f %9.1f\n" "$feed" "$label" "$server" "$per" "$dl" "$slow" \
        "$cmax" "$d50" "$d99" "$(awk -v v="$peak" 'BEGIN { print v / 1024 }')" "$(awk -v v="$after" 'BEGIN { print v / 1024 }')"
      if [ "$bytes" = 0 ] && [ -s "$work/serve.err" ]; then
        echo "  (no bytes delivered; the server's output:)"; sed 's/^/  | /' "$work/serve.err" | tail -20
      fi
      col[$server.cpu]+="$per "; col[$server.dl]+="$dl "; col[$server.p99]+="$p99 "
      col[$server.rss]+="$peak "; col[$server.after]+="$after "
    done
  done
  local m=() k
  for k in cpu dl p99 rss after; do
    m+=("$(echo "${col[vorn.$k]}" | values | median)" "$(echo "${col[gst.$k]}" | values | median)")
  done
  awk -v feed="$feed" -v label="$label" -v vc="${m[0]}" -v gc="${m[1]}" -v vd="${m[2]}" -v gd="${m[3]}" -v v9="${m[4]}" \
    -v g9="${m[5]}" -v vr="${m[6]}" -v gr="${m[7]}" -v va="${m[8]}" -v ga="${m[9]}" '
    function r(a, b) { return (a != "nan" && b + 0 > 0) ? sprintf("%.2f", a / b) : "-" }
    BEGIN { printf "%-7s %-12s %-6s %10s %10s %9s %11s %8s %8s %9s %9s\n", feed, label, "ratio", r(vc, gc), r(vd, gd), "",
            "", "", r(v9, g9), r(vr, gr), r(va, ga) }'
  summary+=("$(printf "%-7s %-12s cpu ms/MB ours %s [%s] peer %s [%s] ratio %s, %d run(s) each" "$feed" "$label" "${m[0]}" \
    "$(echo "${col[vorn.cpu]}" | values | range)" "${m[1]}" \
    "$(echo "${col[gst.cpu]}" | values | range)" \
    "$(awk -v a="${m[0]}" -v b="${m[1]}" 'BEGIN { print (b + 0 > 0) ? sprintf("%.2f", a / b) : "-" }')" "$rounds")")
}

summary=()
header
for feed in "${feeds[@]}"; do
  for n in "${counts[@]}"; do row "$feed" "$n" "$n" 0; done
done
if [ -n "$misbehave" ]; then
  read -r good bad <<<"$misbehave"
  row replay "$good+${bad}idle" "$good" "$bad"
fi
echo "CPU per delivered MB, medians [ranges]:"
for line in "${summary[@]}"; do echo "  $line"; done
echo "(ours: the sink behind the replayer or the front end; peer: the same feed into tcpserversink; ratio: ours /" \
  "peer's, of the medians over $rounds round(s); a busy machine makes these indicative only)"
