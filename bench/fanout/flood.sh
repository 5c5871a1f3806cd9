#!/usr/bin/env bash
# The flood row: how long a viewer waits to be served, and what the sink
# spends, while a connection flood runs, beside the same without a flood;
# the sink of each build given (to compare two builds of the tree), and
# GStreamer's tcpserversink serving the same stream as the peer.
#
#   bash bench/fanout/flood.sh [build-dir...]        (default: build)
#   ROUNDS=1 (runs of each row, alternated between the builds)
#   FLOOD_SECONDS=40  TRIES=20 (viewers per run, one after another)
#   CORES=5-7 (the sink and the flood share these cores; taskset -c)
#   ROWS="none one2000 fastest spread500 own500" PEER=1 (0: no peer rows)
#
# The server: a live 640x360 clip (1.5 Mbit/s) through the multiplexer into
# the network sink, in vorn-graph, with RequireLogin=1 UseEncryption=1 and
# one user; its CPU (user+sys from /proc) is taken while the viewers run,
# as a share of one core. The peer: the same stream as a stream file,
# replayed by bench_fanout_serve into tcpserversink, which asks no logon
# (its viewer waits only for the first byte), both processes on CORES.
# The flood (bench_flood, on CORES too): silent sockets, each let go with
# a reset once 4000 newer ones are open:
#   none       no flood
#   one2000    2000 a second from 127.0.0.1, the viewers' own address
#   fastest    a plain client loop from 127.0.0.1: each connect waits for
#              its outcome (at most 1 s), the next follows at once
#   synflood   non-blocking connects as fast as one loop makes them, from
#              127.0.0.1 (far beyond any listen queue: a SYN flood)
#   spread500  500 a second over 300 addresses 127.1.x.y; viewers wait
#              100 ms before each answer, as over a real network
#   own500     500 a second from 127.0.0.1, viewers as in spread500
# The viewers (bench_flood_viewer, not pinned): TRIES tries, one every
# FLOOD_SECONDS/TRIES seconds from a second after the flood starts, each
# timed from its connect to the stream's first byte after the whole
# handshake, given up after 5 s. Per row: tries served within 1 s and 5 s,
# dropped by the server, median, p90 and worst time, the server's CPU, the
# listen queue's deepest sample (ss, every 0.2 s, against its 4096) and the
# host's ListenOverflows counter over the run (/proc/net/netstat; counts
# every listener on the machine).
#
# Traffic goes to 127.0.0.0/8 only. Every process started here is ended by
# its id; every run is bounded (the flood and the viewers by their own
# limits and `timeout`, the server by a kill).
set -euo pipefail
cd "$(dirname "$0")/../.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
rounds="${ROUNDS:-1}"
flood_seconds="${FLOOD_SECONDS:-40}"
tries="${TRIES:-20}"
cores="${CORES:-5-7}"
rows="${ROWS:-none one2000 fastest spread500 own500}"
peer="${PEER:-1}"

# The first build is built here and runs the flood, the viewers and the
# peer's replayer; the others (an older tree's build) are only run.
tools="${builds[0]}"
cmake --build "$tools" --target vorn-graph vorn-regsvr bench_flood bench_flood_viewer bench_fanout_serve >/dev/null
for b in "${builds[@]}"; do
  [ -x "$b/bin/vorn-graph" ] || { echo "flood.sh: $b has no bin/vorn-graph" >&2; exit 1; }
done
[ -x "$tools/bin/bench_flood" ] || { echo "flood.sh: $tools has no bench_flood" >&2; exit 1; }
. "$(dirname "$0")/benchlib.sh"
[ "$peer" = 1 ] && need_gstreamer tcpserversink gstreamer1.0-plugins-base

ulimit -n "$(ulimit -Hn)"

clip_seconds=$((flood_seconds + 30))
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t "$clip_seconds" -c:v libx264 -preset veryfast -b:v 1400k -maxrate 1500k -bufsize 1500k -g 50 -pix_fmt yuv420p \
  -c:a aac -b:a 96k "$work/clip.mp4"
i=0
for b in "${builds[@]}"; do
  VORN_PREFIX="$work/prefix.$i" "$b/bin/vorn-regsvr" --all >/dev/null
  i=$((i + 1))
done
if [ "$peer" = 1 ]; then
  VORN_PREFIX="$work/prefix.0" "$tools/bin/vorn-graph" "Media File Source" location="$work/clip.mp4" ! \
    "VORN Network Multiplexer (2.0)" ! "File writer" location="$work/clip.zks" 2>/dev/null
fi

overflows() { awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) n[i] = $i; h = 1 } else { for (i = 1; i <= NF; i++) if (n[i] == "ListenOverflows") print $i } }' /proc/net/netstat; }
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
queue_depth() { ss -Hltn "sport = :$1" 2>/dev/null | awk '{ print $2 + 0; exit }'; }
finish() {
  local p
  for p in "$@"; do
    kill "$p" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

# run SERVER-INDEX|peer ROW: prints one result line.
run() {
  local which=$1 row=$2 spids=() rate=0 addresses=1 step=0 flood=1 plain=()
  case $row in
    none) flood=0 ;;
    one2000) rate=2000 ;;
    fastest) rate=0 ;;
    synflood) rate=1000000 ;;
    spread500) rate=500; addresses=300; step=100 ;;
    own500) rate=500; step=100 ;;
    *) echo "flood.sh: unknown row $row" >&2; return 1 ;;
  esac
  port=$(free_ports 1)
  if [ "$which" = peer ]; then
    rm -f "$work/pipe"
    mkfifo "$work/pipe"
    taskset -c "$cores" "$tools/bin/bench_fanout_serve" --stream "$work/clip.zks" --seconds "$((flood_seconds + 25))" \
      --stdout >"$work/pipe" 2>/dev/null &
    spids=($!)
    taskset -c "$cores" gst-launch-1.0 -q fdsrc fd=0 blocksize=65536 ! tcpserversink host=127.0.0.1 port="$port" \
      sync=false sync-method=latest unit-format=bytes units-soft-max=2097152 units-max=8388608 recover-policy=latest \
      <"$work/pipe" >/dev/null 2>&1 &
    spids+=($!)
    plain=(--plain)
  else
    VORN_PREFIX="$work/prefix.$which" taskset -c "$cores" "${builds[$which]}/bin/vorn-graph" "Media File Source" \
      location="$work/clip.mp4" Live=1 ! "VORN Network Multiplexer (2.0)" ! "VORN Network Sink (2.0)" \
      location="zksf://127.0.0.1:$port" RequireLogin=1 UseEncryption=1 AddUser=viewer:pass >/dev/null 2>&1 &
    spids=($!)
  fi
  pids+=("${spids[@]}")
  for _ in $(seq 100); do listening "$port" && break; sleep 0.1; done
  sleep 1
  local o0 c0 fpid="" vpid qpid
  o0=$(overflows)
  if [ "$flood" = 1 ]; then
    taskset -c "$cores" timeout -k 2 $((flood_seconds + 10)) "$tools/bin/bench_flood" --port "$port" \
      --seconds "$flood_seconds" --rate "$rate" --addresses "$addresses" >"$work/flood.out" 2>/dev/null &
    fpid=$!
    pids+=("$fpid")
    sleep 1
  fi
  (
    deepest=0
    for _ in $(seq $(((flood_seconds + 20) * 5))); do
      d=$(queue_depth "$port"); d=${d:-0}
      [ "$d" -gt "$deepest" ] && deepest=$d
      echo "$deepest" >"$work/deepest"
      sleep 0.2
    done
  ) &
  qpid=$!
  pids+=("$qpid")
  c0=$(cpu_ms "${spids[@]}")
  local t0; t0=$(date +%s%N)
  timeout -k 2 $((flood_seconds + 30)) "$tools/bin/bench_flood_viewer" --port "$port" --tries "$tries" \
    --gap-ms $(((flood_seconds - 2) * 1000 / tries)) --step-ms "$step" --limit-ms 5000 \
    --password pass "${plain[@]}" >"$work/viewer.out" 2>/dev/null &
  vpid=$!
  pids+=("$vpid")
  wait "$vpid" 2>/dev/null || true
  local c1 t1; c1=$(cpu_ms "${spids[@]}"); t1=$(date +%s%N)
  [ -n "$fpid" ] && wait "$fpid" 2>/dev/null || true
  finish "$qpid"
  local o1 deepest; o1=$(overflows); deepest=$(cat "$work/deepest" 2>/dev/null || echo 0)
  finish "${spids[@]}"
  local frate="-"
  [ "$flood" = 1 ] && frate=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^rate=/) { sub("rate=", "", $i); print $i } }' "$work/flood.out")
  awk -v row="$row" -v who="$( [ "$which" = peer ] && echo peer || echo "${builds[$which]}")" -v cpu=$((c1 - c0)) \
    -v ns=$((t1 - t0)) -v ov=$((o1 - o0)) -v deep="$deepest" -v frate="${frate:--}" '
    /^summary / { for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    END {
      printf "%-10s %-16s %6s %5s %5s %5s %7s %7s %7s %6.1f %6d %6d %7s\n", row, who, f["tries"], f["within1s"],
        f["within5s"], f["dropped"], f["p50ms"], f["p90ms"], f["maxms"], 100 * cpu / (ns / 1e6), deep, ov, frate }' \
    "$work/viewer.out"
}

echo "sink and flood on cores $cores; $tries viewers per run over ${flood_seconds} s; clip 640x360 1.5 Mbit/s live;" \
  "sink with RequireLogin=1 UseEncryption=1; $rounds round(s) alternated"
printf "%-10s %-16s %6s %5s %5s %5s %7s %7s %7s %6s %6s %6s %7s\n" row server tries "<1s" "<5s" drop \
  "p50 ms" "p90 ms" "max ms" "cpu %" "queue" "ovfl" "flood/s"
for row in $rows; do
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < ${#builds[@]}; i++)); do run "$i" "$row"; done
    if [ "$peer" = 1 ] && [ "$row" != spread500 ] && [ "$row" != own500 ]; then run peer "$row"; fi
  done
done
echo "(cpu %: the server's user+sys over the viewers' run, of one core; queue: deepest listen queue sampled;" \
  "ovfl: the host's ListenOverflows over the run; a busy machine makes these indicative only)"
