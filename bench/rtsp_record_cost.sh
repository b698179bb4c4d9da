#!/usr/bin/env bash
# What receiving and recording H.264 streams costs, in CPU per byte written,
# several ways in one run:
#   (a) qrv-recorder recording standard cameras (GStreamer's RTSP server,
#       tests/standard/rtsp_server.py) by their rtsp:// URL: RTSP, RTP over the
#       RTSP connection, our depacketizer, the plug-in, the recorder's files;
#   (b) ffmpeg -rtsp_transport tcp -i rtsp://... -c copy -f h264, one process
#       per camera, on the same server and stream;
#   (c) qrv-recorder recording simulated devices (qrv-simulator --replay) of
#       the same size, frame rate, key-frame interval and bitrate over our own
#       protocol;
#   (p) a plain receive-and-write loop (bench/rtsp_plain_loop.cc: one thread,
#       epoll, one recv of up to 256 KiB and one write per readiness, nothing
#       parsed) on the same server and stream: the floor;
#   (i) qrv-recorder with one device where nothing listens: what the process
#       costs a second with no stream (logins refused, retried with backoff);
#   (l) qrv-recorder with one device logged in and its stream open, but the
#       device sends nothing (qrv-simulator --no-media): an idle recorder;
#   (h) as (a), and (f) as (b) with -f hevc, on the same server serving H.265
#       (x265enc, rtph265pay) from a second port: the H.265 path against
#       ffmpeg's copy. Only when asked (LEGS="h f", or with the others): the
#       server's encoder takes far more CPU than the H.264 one.
# With CAMERAS=N (1..64) the stream legs record N cameras at once (the server
# shares one encoded stream among its clients; N simulated devices): the
# figure for one recorder process serving many cameras.
# Each leg is a fresh process (N for ffmpeg); after a warm-up its CPU (user +
# system, from /proc/PID/stat, all its threads) and the bytes in its output
# files are read at the start and the end of a window of SECONDS. Legs go in
# turn (LEGS, default "a b c p i l"; h and f too on request), ROUNDS times, so the machine's drift hits
# all of them alike; the medians and their ratios are printed, never judged.
#
#   bench/rtsp_record_cost.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#   (defaults: build/release 20 3; environment: SIZE=1280x720 FPS=25 GOP=50
#   KBPS=4000 WARMUP=3 OUT=/dev/shm CAMERAS=1 LEGS="a b c p i l")
#
# Everything runs in a network namespace of its own (fixed RTSP port, the
# plug-in's alarm port), on loopback; every process it starts is stopped.
set -euo pipefail
if [ -z "${QRV_IN_NETNS:-}" ] && unshare -rn true 2>/dev/null; then
  exec env QRV_IN_NETNS=1 unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${2:-20}"
rounds="${3:-3}"
size="${SIZE:-1280x720}"
fps="${FPS:-25}"
gop="${GOP:-50}"
kbps="${KBPS:-4000}"
warmup="${WARMUP:-3}"
cameras="${CAMERAS:-1}"
legs="${LEGS:-a b c p i l}"
case "$seconds$rounds$fps$gop$kbps$warmup$cameras" in *[!0-9]*) echo "numbers only" >&2; exit 2 ;; esac
[ "$seconds" -ge 1 ] && [ "$seconds" -le 600 ] && [ "$rounds" -ge 1 ] && [ "$rounds" -le 20 ] &&
  [ "$cameras" -ge 1 ] && [ "$cameras" -le 64 ] ||
  { echo "SECONDS 1..600, ROUNDS 1..20, CAMERAS 1..64" >&2; exit 2; }
for leg in $legs; do
  case $leg in a|b|c|p|i|l|h|f) ;; *) echo "unknown leg $leg" >&2; exit 2 ;; esac
done
for tool in /usr/bin/python3 ffmpeg "$build/bin/qrv-recorder" "$build/bin/qrv-simulator"; do
  command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 2; }
done
case " $legs " in *" p "*)
  [ -x "$build/bin/rtsp_plain_loop" ] || { echo "missing: $build/bin/rtsp_plain_loop" >&2; exit 2; } ;;
esac
work="$(mktemp -d "${OUT:-/dev/shm}/qrv-rtsp-cost.XXXXXX")"
server_pid=""; server265_pid=""; sim_pid=""; idle_pid=""; leg_pids=""
stop() {  # stops one process this script started, then reaps it
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stop_leg() { local p; for p in $leg_pids; do stop "$p"; done; leg_pids=""; }
cleanup() {
  stop_leg; stop "$idle_pid"; stop "$sim_pid"; stop "$server_pid"; stop "$server265_pid"
  rm -rf "$work"
}
trap cleanup EXIT

user=bench; password=bench-secret
url="rtsp://127.0.0.1:8554/cam"
url265="rtsp://127.0.0.1:8555/cam"
# Long enough for every leg; it stops by itself after that.
server_seconds=$(( (seconds + warmup + 15) * 2 * rounds + 60 ))
# Snow: a picture no encoder can compress below the asked bitrate.
start_server() {
  /usr/bin/python3 "$root/tests/standard/rtsp_server.py" --address 127.0.0.1 --port 8554 \
    --user "$user" --password "$password" --size "$size" --fps "$fps" --gop "$gop" \
    --bitrate-kbps "$kbps" --pattern snow --transports tcp --seconds "$server_seconds" \
    > "$work/server.log" 2>&1 &
  server_pid=$!
}
start_server265() {
  /usr/bin/python3 "$root/tests/standard/rtsp_server.py" --address 127.0.0.1 --port 8555 \
    --user "$user" --password "$password" --size "$size" --fps "$fps" --gop "$gop" \
    --bitrate-kbps "$kbps" --pattern snow --transports tcp --seconds "$server_seconds" \
    --codec h265 > "$work/server265.log" 2>&1 &
  server265_pid=$!
}
start_server
"$build/bin/qrv-simulator" --devices "$cameras" --base-address 127.0.0.10 --replay --size "$size" \
  --fps "$fps" --gop "$gop" --bitrate-kbps "$kbps" --duration "$server_seconds" \
  > "$work/sim.log" 2>&1 &
sim_pid=$!
# The idle camera: logins and stream opens succeed, nothing is sent.
"$build/bin/qrv-simulator" --devices 1 --base-address 127.0.1.10 --no-media --no-discovery \
  --duration "$server_seconds" > "$work/idle-sim.log" 2>&1 &
idle_pid=$!
ready() { for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
ready "$work/server.log" '^ready' || { echo "the RTSP server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
case " $legs " in *" h "*|*" f "*)
  start_server265
  ready "$work/server265.log" '^ready' ||
    { echo "the H.265 RTSP server did not start" >&2; cat "$work/server265.log" >&2; exit 1; } ;;
esac
# GStreamer's server aborts now and then (an assertion in its rate query)
# when many clients arrive while the shared stream the last ones left is
# still being torn down: with several cameras every leg gets a fresh server.
server265_alive() {
  if [ "$cameras" -gt 1 ] && kill -0 "$server265_pid" 2>/dev/null; then stop "$server265_pid"; fi
  if ! kill -0 "$server265_pid" 2>/dev/null; then
    wait "$server265_pid" 2>/dev/null || true
    start_server265
    ready "$work/server265.log" '^ready' || { echo "the H.265 RTSP server did not start" >&2; exit 1; }
  fi
}
server_alive() {
  if [ "$cameras" -gt 1 ] && kill -0 "$server_pid" 2>/dev/null; then stop "$server_pid"; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    [ "$cameras" -gt 1 ] || echo "(the RTSP server ended: $(tail -1 "$work/server.log"); started again)" >&2
    wait "$server_pid" 2>/dev/null || true
    start_server
    ready "$work/server.log" '^ready' || { echo "the RTSP server did not start" >&2; exit 1; }
  fi
}
ready "$work/sim.log" 'running' || { echo "the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }
ready "$work/idle-sim.log" 'running' || { echo "the idle simulator did not start" >&2; cat "$work/idle-sim.log" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() {  # user and system ticks of processes, all their threads
  # The command name (field 2) holds no spaces for these programs.
  local p; for p in "$@"; do cat "/proc/$p/stat"; done | awk '{u += $14; s += $15} END {print u, s}'
}
# Nanoseconds on a CPU of every thread (schedstat): finer than the ticks
# above, but a thread that ends takes its time with it; such windows fall
# back to the ticks.
sched_ns() {
  local p; for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done |
    awk '{s += $1} END {printf "%.0f", s}'
}
tasks() { local p; for p in "$@"; do ls "/proc/$p/task"; done | sort | tr '\n' ' '; }
bytes_in() { [ -d "$1" ] || { echo 0; return; }; find "$1" -type f \( -name '*.264' -o -name '*.265' -o -name '*.part' -o -name '*.h264' -o -name '*.hevc' \) -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
files_with_bytes() { [ -d "$1" ] || { echo 0; return; }; find "$1" -type f \( -name '*.264' -o -name '*.265' -o -name '*.part' -o -name '*.h264' -o -name '*.hevc' \) -size +0 | wc -l; }

recorder_config() {  # name user password count address... -> config file
  local name=$1 u=$2 pw=$3 count=$4 k
  shift 4
  {
    cat <<TOML
[recorder]
output = "$work/out-$name"
log = "$work/$name.jsonl"
health_interval = "1h"
TOML
    for k in $(seq 0 $((count - 1))); do
      cat <<TOML

[[device]]
name = "$name$k"
address = "$1"
user = "$u"
password = "$pw"
segment = "1h"
stall_timeout = "1h"
TOML
      [ $# -gt 1 ] && shift
    done
  } > "$work/$name.toml"
  echo "$work/$name.toml"
}
config_a=$(recorder_config rtsp "$user" "$password" "$cameras" "$url")
config_h=$(recorder_config rtsp265 "$user" "$password" "$cameras" "$url265")
# The simulated devices are at 127.0.0.10 and on (CAMERAS is at most 64).
config_c=$(recorder_config native admin admin "$cameras" $(for k in $(seq 0 $((cameras - 1))); do echo "127.0.0.$((10 + k))"; done))
config_i=$(recorder_config idle admin admin 1 127.0.0.99)
config_l=$(recorder_config quiet admin admin 1 127.0.1.10)

# One leg: starts its processes, waits for the first bytes of every camera
# and the warm-up, measures a window of $seconds, stops them. Sets leg_user,
# leg_sys (ticks), leg_ns (CPU nanoseconds) and leg_bytes.
run_leg() {
  local leg=$1 dir k p
  dir="$work/out-leg"
  rm -rf "$work"/out-* "$work"/*.jsonl; mkdir -p "$dir"
  case $leg in a|b|p) server_alive ;; h|f) server265_alive ;; esac
  case $leg in
    a) "$build/bin/qrv-recorder" --config "$config_a" 2> "$work/leg.err" & leg_pids=$!; dir="$work/out-rtsp" ;;
    b) for k in $(seq "$cameras"); do
         ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp \
           -i "rtsp://$user:$password@127.0.0.1:8554/cam" -c copy -f h264 "$dir/ffmpeg-$k.h264" \
           2>> "$work/leg.err" &
         leg_pids+="$! "
       done ;;
    c) "$build/bin/qrv-recorder" --config "$config_c" 2> "$work/leg.err" & leg_pids=$!; dir="$work/out-native" ;;
    h) "$build/bin/qrv-recorder" --config "$config_h" 2> "$work/leg.err" & leg_pids=$!; dir="$work/out-rtsp265" ;;
    f) for k in $(seq "$cameras"); do
         ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp \
           -i "rtsp://$user:$password@127.0.0.1:8555/cam" -c copy -f hevc "$dir/ffmpeg-$k.hevc" \
           2>> "$work/leg.err" &
         leg_pids+="$! "
       done ;;
    p) "$build/bin/rtsp_plain_loop" "$url" "$user" "$password" "$cameras" "$dir" \
         $((seconds + warmup + 60)) > /dev/null 2> "$work/leg.err" & leg_pids=$! ;;
    i) "$build/bin/qrv-recorder" --config "$config_i" 2> "$work/leg.err" & leg_pids=$!; dir="$work/out-idle" ;;
    l) "$build/bin/qrv-recorder" --config "$config_l" 2> "$work/leg.err" & leg_pids=$!; dir="$work/out-quiet" ;;
  esac
  case $leg in
    i) ;;
    l) # Logged in and the stream open: the recorder says so in its log.
       for _ in $(seq 200); do grep -q '"stream_open"' "$work/quiet.jsonl" 2>/dev/null && break; sleep 0.1; done ;;
    *) for _ in $(seq 300); do
         [ -d "$dir" ] && [ "$(files_with_bytes "$dir")" -ge "$cameras" ] && break
         for p in $leg_pids; do kill -0 "$p" 2>/dev/null || break 2; done
         sleep 0.1
       done ;;
  esac
  sleep "$warmup"
  for p in $leg_pids; do
    kill -0 "$p" 2>/dev/null || { echo "leg $leg ended early:" >&2; tail -5 "$work/leg.err" >&2
      kill -0 "$server_pid" 2>/dev/null || { echo "the RTSP server ended:" >&2; tail -5 "$work/server.log" >&2; }
      exit 1; }
  done
  local c0 b0 c1 b1 n0 n1 t0 t1 t
  t0=$(tasks $leg_pids); n0=$(sched_ns $leg_pids); c0=$(cpu_ticks $leg_pids); b0=$(bytes_in "$dir")
  sleep "$seconds"
  t1=$(tasks $leg_pids); n1=$(sched_ns $leg_pids); c1=$(cpu_ticks $leg_pids); b1=$(bytes_in "$dir")
  stop_leg
  set -- $c0 $c1
  leg_user=$(($3 - $1)); leg_sys=$(($4 - $2)); leg_bytes=$((b1 - b0))
  leg_ns=$((n1 - n0)); leg_from=sched
  for t in $t0; do
    case " $t1 " in *" $t "*) ;; *) leg_ns=$(((leg_user + leg_sys) * 1000000000 / ticks)); leg_from=ticks; break ;; esac
  done
}

echo "receive-and-record cost: $cameras camera(s), $size, $fps fps, key frame every $gop, $kbps kbit/s asked;"
echo "window $seconds s after $warmup s, $rounds rounds, legs $legs; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(a) qrv-recorder, rtsp://  (b) ffmpeg -c copy, rtsp://, a process per camera  (c) qrv-recorder, our protocol"
echo "(p) plain receive-and-write loop, rtsp://  (i) qrv-recorder, nothing listens  (l) qrv-recorder, logged in, nothing sent"
case " $legs " in *" h "*|*" f "*)
  echo "(h) qrv-recorder, rtsp:// H.265  (f) ffmpeg -c copy -f hevc, rtsp:// H.265" ;;
esac
echo "user_s and sys_s from /proc/PID/stat (10 ms ticks); CPU_s from the threads' schedstat"
printf '%-5s %-3s %8s %8s %8s %10s %8s %12s\n' round leg user_s sys_s CPU_s MiB 'Mbit/s' 'CPU_us/MiB'
declare -A per ns_of bytes_of
for r in $(seq "$rounds"); do
  for leg in $legs; do
    run_leg "$leg"
    ut=$leg_user; st=$leg_sys; bytes=$leg_bytes
    if [ "$leg" = i ] || [ "$leg" = l ]; then
      line=$(awk -v u="$ut" -v s="$st" -v ns="$leg_ns" -v hz="$ticks" -v t="$seconds" 'BEGIN {
        printf "%8.2f %8.2f %8.3f   no stream: %.2f ms of CPU a second", u / hz, s / hz, ns / 1e9,
        ns / 1e6 / t }')
      printf '%-5s %-3s %s\n' "$r" "$leg" "$line"
      per[$leg]+="$(awk -v ns="$leg_ns" -v t="$seconds" 'BEGIN {printf "%.0f", ns / t}') "
      continue
    fi
    [ "$bytes" -gt 0 ] || { echo "leg $leg wrote nothing" >&2; cat "$work/leg.err" >&2; exit 1; }
    line=$(awk -v u="$ut" -v s="$st" -v ns="$leg_ns" -v b="$bytes" -v hz="$ticks" -v t="$seconds" 'BEGIN {
      mib = b / 1048576; printf "%8.2f %8.2f %8.3f %10.2f %8.2f %12.0f", u / hz, s / hz, ns / 1e9,
      mib, b * 8 / t / 1e6, ns / 1e3 / mib }')
    note=""; [ "$leg_from" = ticks ] && note="  (a thread ended: from ticks)"
    printf '%-5s %-3s %s%s\n' "$r" "$leg" "$line" "$note"
    per[$leg]+="$(echo "$line" | awk '{print $6}') "
    ns_of[$leg]+="$leg_ns "; bytes_of[$leg]+="$bytes "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR] = $1} END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { echo "$1" | tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR] = $1} END {printf "%s-%s", v[1], v[NR]}'; }
has() { case " $legs " in *" $1 "*) return 0 ;; esac; return 1; }
declare -A med
echo
echo "median CPU us per MiB written (all rounds' range):"
for leg in a b c p h f; do
  has "$leg" || continue
  med[$leg]=$(echo "${per[$leg]}" | median)
  case $leg in
    a) name="(a) rtsp:// qrv-recorder " ;; b) name="(b) rtsp:// ffmpeg copy  " ;;
    c) name="(c) native qrv-recorder  " ;; p) name="(p) rtsp:// plain loop   " ;;
    h) name="(h) H.265 qrv-recorder   " ;; f) name="(f) H.265 ffmpeg copy    " ;;
  esac
  echo "  $name ${med[$leg]} ($(spread "${per[$leg]}"))"
done
for leg in i l; do
  has "$leg" || continue
  m=$(echo "${per[$leg]}" | median)
  what="nothing listens"; [ "$leg" = l ] && what="logged in, nothing sent"
  echo "($leg) qrv-recorder, $what: $(awk -v n="$m" 'BEGIN {printf "%.2f", n / 1e6}') ms of CPU a second (median; range $(spread "${per[$leg]}" | awk -F- '{printf "%.2f-%.2f", $1 / 1e6, $2 / 1e6}'))"
done
# Per round, each ratio from legs run next to each other; and the ratio of the medians.
ratio() {  # x y
  has "$1" && has "$2" || return 0
  local rx=(${per[$1]}) ry=(${per[$2]}) out="" k
  for k in "${!rx[@]}"; do out+="$(awk -v x="${rx[$k]}" -v y="${ry[$k]}" 'BEGIN {printf "%.2f", x / y}') "; done
  echo "($1)/($2): medians $(awk -v x="${med[$1]}" -v y="${med[$2]}" 'BEGIN {printf "%.2f", x / y}');" \
    "per round $out-> median $(echo "$out" | median)"
}
ratio a b; ratio a c; ratio a p; ratio c b; ratio p b; ratio h f; ratio h a
