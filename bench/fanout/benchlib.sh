# Shared by the fan-out scripts (sourced, not run): the peer's GStreamer
# packages, and a work folder whose processes are ended by their ids when
# the script exits.

# Installs the GStreamer packages named when one of the elements named is
# missing: need_gstreamer "tcpserversink" gstreamer1.0-plugins-base
need_gstreamer() {
  local elements="$1"
  shift
  local missing=0 element
  command -v gst-launch-1.0 >/dev/null || missing=1
  for element in $elements; do
    gst-inspect-1.0 "$element" >/dev/null 2>&1 || missing=1
  done
  [ "$missing" = 1 ] || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends gstreamer1.0-tools "$@" >/dev/null
}

# $work: a fresh folder, removed at exit; $pids: processes the script
# started, each ended by its id at exit.
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# utime + stime of processes, in ms (0 for one that is gone).
cpu_ms() {
  local total=0 p v
  for p in "$@"; do
    v=$(awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / hz) }' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + v))
  done
  echo "$total"
}

# N ports on 127.0.0.1 that nothing listens on now, one a line. A port
# drawn at random from a fixed range may be one the kernel has handed to an
# outgoing connection, and a server then cannot listen there; another
# program may still take one before the server does, which the scripts
# report with the server's output.
free_ports() {
  python3 -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks], sep="\n")' "$1"
}
