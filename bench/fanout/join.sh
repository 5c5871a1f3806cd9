#!/usr/bin/env bash
# Join latency: how long a client that connects to a running live stream
# waits for the first key frame it could decode, at join times spread at
# random over the key-frame interval, through the network sink and through
# GStreamer's tcpserversink in both of its key-frame modes.
#
#   bash bench/fanout/join.sh [build-dir] [joins]     (default: build 200)
#   GOP_SECONDS=2 (the key-frame interval of the clip)
#   JOIN_OUT=DIR (where the raw values and the servers' output are kept;
#   default: a new folder under build-dir/bench-join/)
#
# The servers, all running at once on the same clip (720p25 H.264 with AAC,
# played at its own pace), each measured by the same client program
# (vorn-road-client --first-key: from connect to the first key frame whose
# stream it could start):
#   sink            the multiplexer and the network sink (vorn-graph, the
#                   Media File Source live); a client starts at the next key
#                   frame after it joined, so it waits for it.
#   next-keyframe   tcpserversink sync-method=next-keyframe on the clip as an
#                   MPEG transport stream: the same rule as the sink's.
#   latest-keyframe tcpserversink sync-method=latest-keyframe: the client gets
#                   at once everything since the latest key frame (a burst of
#                   up to a whole interval, kept by the server), so its first
#                   key frame comes without waiting, but its picture starts
#                   up to an interval behind the live edge. Not the same work:
#                   printed beside, not as the ratio.
# Each server has a loop of its own, the three side by side: a pause drawn
# uniformly from [0, GOP_SECONDS), then one join, `joins` times. A join at a
# random moment waits for the next key frame a time uniform over one
# interval, so the figures spread over the whole interval (for 2 s, a
# median of 20 joins still swings by 100-200 ms; a few hundred give a
# median to some tens of ms, which the confidence interval shows).
#
# Every join's value is written to JOIN_OUT/raw.tsv (server, join, ms, or
# "fail"); a failed join (no key frame within the client's 30 s, or no
# connection) prints the client's output and the last lines of its server's
# output, both also kept in JOIN_OUT. Prints per server: joins answered,
# median, p90, maximum and a 95 % confidence interval of the median (the
# order statistics that bound it, distribution-free), and the ratio of the
# sink's median to next-keyframe's (below 1: the sink is quicker). A server
# that does not listen within 30 s fails the script with its output; one
# that ends during the joins is joined no more. Exit status 1 when a server
# did not listen or a join failed. Runs on 127.0.0.1 only; every loop is bounded in
# count and time; every process is ended by its id; installs GStreamer's
# tools from Debian's packages when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
joins="${2:-200}"
gop="${GOP_SECONDS:-2}"
out="${JOIN_OUT:-$build/bench-join/$(date -u +%Y%m%dT%H%M%SZ)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

. "$(dirname "$0")/benchlib.sh"
need_gstreamer "mpegtsmux qtdemux" gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
cmake --build "$build" --target vorn-road-client vorn-graph vorn-regsvr >/dev/null

export VORN_PREFIX="$work/prefix"
"$build/bin/vorn-regsvr" --all >/dev/null

# Each join takes at most a pause of one interval, the wait for a key frame
# (one interval) and the client's start; the clip lasts that for every join
# and a margin, and each loop stops before its server's clip runs out.
clip_seconds=$((joins * (gop + 1) + 60))
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t "$clip_seconds" -c:v libx264 -preset ultrafast -b:v 3800k -g $((25 * gop)) -keyint_min $((25 * gop)) \
  -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$work/clip.mp4"

# Three ports that nothing listens on now (another program may still take
# one before the server does: the server then fails to listen, which the
# check below reports with its output).
{ read -r port_sink; read -r port_next; read -r port_latest; } < <(free_ports 3)

servers=(sink next latest)
declare -A port=([sink]=$port_sink [next]=$port_next [latest]=$port_latest)
declare -A format=([sink]=zksf [next]=ts [latest]=ts)
declare -A name=([sink]="sink (next key frame)" [next]="tcpserversink next-keyframe"
  [latest]="tcpserversink latest-keyframe")
declare -A server_pid=()

"$build/bin/vorn-graph" --seconds $((clip_seconds + 10)) "Media File Source" location="$work/clip.mp4" Live=1 ! \
  "VORN Network Multiplexer (2.0)" ! "VORN Network Sink (2.0)" location="zksf://127.0.0.1:${port[sink]}" \
  >"$out/server-sink.log" 2>&1 &
server_pid[sink]=$!
pids+=($!)
for s in next latest; do
  mode=next-keyframe; [ "$s" = latest ] && mode=latest-keyframe
  gst-launch-1.0 filesrc location="$work/clip.mp4" ! qtdemux name=d \
    d.video_0 ! queue ! h264parse config-interval=-1 ! m. \
    d.audio_0 ! queue ! aacparse ! m. \
    mpegtsmux name=m ! tcpserversink host=127.0.0.1 port="${port[$s]}" sync=true sync-method="$mode" \
    >"$out/server-$s.log" 2>&1 &
  server_pid[$s]=$!
  pids+=($!)
done
started=$SECONDS

# listening PORT: whether something accepts on 127.0.0.1:PORT.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for s in "${servers[@]}"; do
  for ((i = 0; i < 300; i++)); do
    listening "${port[$s]}" && break
    kill -0 "${server_pid[$s]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "${server_pid[$s]}" 2>/dev/null || ! listening "${port[$s]}"; then
    echo "join.sh: ${name[$s]} does not listen on 127.0.0.1:${port[$s]}; its output:" >&2
    sed 's/^/  | /' "$out/server-$s.log" >&2
    exit 1
  fi
done

# One server's joins: "server join ms" lines (ms "fail" for a failed join);
# a failure's client output and the server's state go to failures.log and
# to the terminal.
join_loop() {
  local s=$1 r value client
  for ((r = 1; r <= joins; r++)); do
    if [ $((SECONDS - started)) -gt $((clip_seconds - gop - 40)) ]; then
      echo "join.sh: ${name[$s]}: the clip ran out after $((r - 1)) joins" >&2
      break
    fi
    sleep "$(awk -v r="$RANDOM" -v g="$gop" 'BEGIN { printf "%.3f", r / 32768 * g }')"
    client=$(timeout -k 2 40 "$build/bin/vorn-road-client" --port "${port[$s]}" --first-key "${format[$s]}" 2>&1 || true)
    value=$(sed -n 's/^firstkey ms=\([0-9][0-9]*\)$/\1/p' <<<"$client")
    if [ -n "$value" ]; then
      echo "$s $r $value"
    else
      echo "$s $r fail"
      {
        echo "== ${name[$s]}, join $r failed at $((SECONDS - started)) s; server $(kill -0 "${server_pid[$s]}" 2>/dev/null &&
          echo running || echo ENDED)"
        echo "-- client output:"; sed 's/^/  | /' <<<"${client:-(none)}"
        echo "-- the server's last output:"; tail -n 20 "$out/server-$s.log" | sed 's/^/  | /'
      } | tee -a "$out/failures.log" >&2
      if ! kill -0 "${server_pid[$s]}" 2>/dev/null; then
        echo "join.sh: ${name[$s]} has ended: no more joins to it" | tee -a "$out/failures.log" >&2
        break
      fi
    fi
  done >"$out/raw-$s.tsv"
}
loops=()
for s in "${servers[@]}"; do
  join_loop "$s" &
  loops+=($!)
  pids+=($!)
done
for l in "${loops[@]}"; do wait "$l" || true; done
cat "$out"/raw-{sink,next,latest}.tsv >"$out/raw.tsv"

# stats SERVER: "answered median p90 max ci_low ci_high" (nearest rank; the
# median's 95 % interval between the order statistics j and k that bound it
# whatever the distribution, by the normal approximation of the binomial).
stats() {
  awk -v s="$1" '$1 == s && $3 != "fail" { print $3 }' "$out/raw.tsv" | sort -n | awk '{ v[NR] = $1 } END {
    n = NR
    if (n == 0) { print "0 nan nan nan nan nan"; exit }
    m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    k9 = int(0.9 * n + 0.999999); if (k9 < 1) k9 = 1
    h = 1.96 * sqrt(n) / 2
    j = int(n / 2 - h); if (j < 1) j = 1
    k = int(n / 2 + h + 0.999999) + 1; if (k > n) k = n
    print n, m, v[k9], v[n], v[j], v[k] }'
}
echo "join to the first key frame, ${gop} s between key frames, joins at random over one interval;" \
  "the three servers joined side by side"
printf "%-32s %8s %10s %14s %8s %8s\n" "server" "joins" "median ms" "95% CI median" "p90 ms" "max ms"
declare -A median=()
for s in "${servers[@]}"; do
  read -r n m p9 mx lo hi < <(stats "$s")
  median[$s]=$m
  printf "%-32s %8s %10s %14s %8s %8s\n" "${name[$s]}" "$n/$joins" "$m" "$lo-$hi" "$p9" "$mx"
done
awk -v a="${median[sink]}" -v b="${median[next]}" \
  'BEGIN { printf "%-32s %19s\n", "ratio (sink / next-keyframe)", (b + 0 > 0) ? sprintf("%.2f", a / b) : "nan" }'
echo "raw values: $out/raw.tsv; the servers' output: $out/server-*.log"
failed=$(awk '$3 == "fail"' "$out/raw.tsv" | wc -l)
[ "$failed" -eq 0 ] || echo "$failed join(s) failed: $out/failures.log"
echo "(latest-keyframe bursts the cached interval: no wait for a key frame, but a start up to an interval" \
  "behind live; on a busy machine these figures are indicative only)"
[ "$failed" -eq 0 ]
