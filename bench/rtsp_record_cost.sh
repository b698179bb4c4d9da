#!/usr/bin/env bash
# What receiving and recording one H.264 stream costs, in CPU per byte
# written, three ways in one run:
#   (a) qrv-recorder recording a standard camera (GStreamer's RTSP server,
#       tests/standard/rtsp_server.py) by its rtsp:// URL: RTSP, RTP over the
#       RTSP connection, our depacketizer, the plug-in, the recorder's files;
#   (b) ffmpeg -rtsp_transport tcp -i rtsp://... -c copy -f h264 on the same
#       server and stream;
#   (c) qrv-recorder recording a simulated device (qrv-simulator --replay) of
#       the same size, frame rate, key-frame interval and bitrate over our own
#       protocol;
#   (i) qrv-recorder with one device where nothing listens: what the process
#       costs a second with no stream (plug-in and device library threads),
#       printed so that (a) and (c) can be read beyond it.
# Each leg is a fresh process; after a warm-up its CPU (user + system, from
# /proc/PID/stat, all its threads) and the bytes in its output files are read
# at the start and the end of a window of SECONDS. Legs go a, b, c, i in turn,
# ROUNDS times; the medians and their ratios are printed, never judged.
#
#   bench/rtsp_record_cost.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#   (defaults: build/release 20 3; environment: SIZE=1280x720 FPS=25 GOP=50
#   KBPS=4000 WARMUP=3 OUT=/dev/shm)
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
case "$seconds$rounds$fps$gop$kbps$warmup" in *[!0-9]*) echo "numbers only" >&2; exit 2 ;; esac
[ "$seconds" -ge 1 ] && [ "$seconds" -le 600 ] && [ "$rounds" -ge 1 ] && [ "$rounds" -le 20 ] ||
  { echo "SECONDS 1..600, ROUNDS 1..20" >&2; exit 2; }
for tool in /usr/bin/python3 ffmpeg "$build/bin/qrv-recorder" "$build/bin/qrv-simulator"; do
  command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 2; }
done
work="$(mktemp -d "${OUT:-/dev/shm}/qrv-rtsp-cost.XXXXXX")"
server_pid=""; sim_pid=""; leg_pid=""
stop() {  # stops one process this script started, then reaps it
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$leg_pid"; stop "$sim_pid"; stop "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

user=bench; password=bench-secret
url="rtsp://127.0.0.1:8554/cam"
# Long enough for every leg; it stops by itself after that.
server_seconds=$(( (seconds + warmup + 15) * 2 * rounds + 60 ))
# Snow: a picture no encoder can compress below the asked bitrate.
/usr/bin/python3 "$root/tests/standard/rtsp_server.py" --address 127.0.0.1 --port 8554 \
  --user "$user" --password "$password" --size "$size" --fps "$fps" --gop "$gop" \
  --bitrate-kbps "$kbps" --pattern snow --transports tcp --seconds "$server_seconds" \
  > "$work/server.log" 2>&1 &
server_pid=$!
"$build/bin/qrv-simulator" --devices 1 --base-address 127.0.0.10 --replay --size "$size" \
  --fps "$fps" --gop "$gop" --bitrate-kbps "$kbps" --duration "$server_seconds" \
  > "$work/sim.log" 2>&1 &
sim_pid=$!
ready() { for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
ready "$work/server.log" '^ready' || { echo "the RTSP server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
ready "$work/sim.log" 'running' || { echo "the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() {  # user and system ticks of a process, all its threads
  # The command name (field 2) holds no spaces for these programs.
  awk '{print $14, $15}' "/proc/$1/stat"
}
# Nanoseconds on a CPU of every thread (schedstat): finer than the ticks
# above, but a thread that ends takes its time with it; such windows fall
# back to the ticks.
sched_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
tasks() { ls "/proc/$1/task" | sort | tr '\n' ' '; }
bytes_in() { find "$1" -type f \( -name '*.264' -o -name '*.part' -o -name '*.h264' \) -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }

recorder_config() {  # name address user password -> config file
  cat > "$work/$1.toml" <<TOML
[recorder]
output = "$work/out-$1"
log = "$work/$1.jsonl"
health_interval = "1h"

[[device]]
name = "$1"
address = "$2"
user = "$3"
password = "$4"
segment = "1h"
TOML
  echo "$work/$1.toml"
}
config_a=$(recorder_config rtsp "$url" "$user" "$password")
config_c=$(recorder_config native 127.0.0.10 admin admin)
config_i=$(recorder_config idle 127.0.0.99 admin admin)

# One leg: starts its process, waits for the first bytes and the warm-up,
# measures a window of $seconds, stops it. Sets leg_user, leg_sys (ticks),
# leg_ns (CPU nanoseconds) and leg_bytes.
run_leg() {
  local leg=$1 out
  out="$work/out-leg"
  rm -rf "$work"/out-* "$work"/*.jsonl; mkdir -p "$out"
  case $leg in
    a) "$build/bin/qrv-recorder" --config "$config_a" 2> "$work/leg.err" & ;;
    b) ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp \
         -i "rtsp://$user:$password@127.0.0.1:8554/cam" -c copy -f h264 "$out/ffmpeg.h264" \
         2> "$work/leg.err" & ;;
    c) "$build/bin/qrv-recorder" --config "$config_c" 2> "$work/leg.err" & ;;
    i) "$build/bin/qrv-recorder" --config "$config_i" 2> "$work/leg.err" & ;;
  esac
  leg_pid=$!
  local dir="$out"
  [ "$leg" = a ] && dir="$work/out-rtsp"
  [ "$leg" = c ] && dir="$work/out-native"
  [ "$leg" = i ] && dir="$work/out-idle"
  for _ in $(seq 200); do
    [ "$leg" = i ] && break
    [ -d "$dir" ] && [ "$(bytes_in "$dir")" -gt 0 ] && break
    kill -0 "$leg_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep "$warmup"
  kill -0 "$leg_pid" 2>/dev/null || { echo "leg $leg ended early:" >&2; cat "$work/leg.err" >&2; exit 1; }
  local c0 b0 c1 b1 n0 n1 t0 t1 t
  t0=$(tasks "$leg_pid"); n0=$(sched_ns "$leg_pid"); c0=$(cpu_ticks "$leg_pid"); b0=$(bytes_in "$dir")
  sleep "$seconds"
  t1=$(tasks "$leg_pid"); n1=$(sched_ns "$leg_pid"); c1=$(cpu_ticks "$leg_pid"); b1=$(bytes_in "$dir")
  stop "$leg_pid"; leg_pid=""
  set -- $c0 $c1
  leg_user=$(($3 - $1)); leg_sys=$(($4 - $2)); leg_bytes=$((b1 - b0))
  leg_ns=$((n1 - n0)); leg_from=sched
  for t in $t0; do
    case " $t1 " in *" $t "*) ;; *) leg_ns=$(((leg_user + leg_sys) * 1000000000 / ticks)); leg_from=ticks; break ;; esac
  done
}

echo "receive-and-record cost: $size, $fps fps, key frame every $gop, $kbps kbit/s asked;"
echo "window $seconds s after $warmup s, $rounds rounds; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(a) qrv-recorder, rtsp://  (b) ffmpeg -c copy, rtsp://  (c) qrv-recorder, our protocol"
echo "user_s and sys_s from /proc/PID/stat (10 ms ticks); CPU_s from the threads' schedstat"
printf '%-5s %-3s %8s %8s %8s %10s %8s %12s\n' round leg user_s sys_s CPU_s MiB 'Mbit/s' 'CPU_us/MiB'
declare -A per ns_of bytes_of
for r in $(seq "$rounds"); do
  for leg in a b c i; do
    run_leg "$leg"
    ut=$leg_user; st=$leg_sys; bytes=$leg_bytes
    if [ "$leg" = i ]; then
      line=$(awk -v u="$ut" -v s="$st" -v ns="$leg_ns" -v hz="$ticks" -v t="$seconds" 'BEGIN {
        printf "%8.2f %8.2f %8.3f   no stream: %.1f ms of CPU a second", u / hz, s / hz, ns / 1e9,
        ns / 1e6 / t }')
      printf '%-5s %-3s %s\n' "$r" "$leg" "$line"
      per[i]+="$(awk -v ns="$leg_ns" -v t="$seconds" 'BEGIN {printf "%.0f", ns / t}') "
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
ma=$(echo "${per[a]}" | median); mb=$(echo "${per[b]}" | median); mc=$(echo "${per[c]}" | median)
spread() { echo "$1" | tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR] = $1} END {printf "%s-%s", v[1], v[NR]}'; }
echo
echo "median CPU us per MiB written (all rounds' range):"
echo "  (a) rtsp:// qrv-recorder  $ma ($(spread "${per[a]}"))"
echo "  (b) rtsp:// ffmpeg copy   $mb ($(spread "${per[b]}"))"
echo "  (c) native qrv-recorder   $mc ($(spread "${per[c]}"))"
awk -v a="$ma" -v b="$mb" -v c="$mc" 'BEGIN { printf "ratios of the medians: (a)/(b) %.2f  (a)/(c) %.2f\n", a / b, a / c }'
mi=$(echo "${per[i]}" | median)
echo "(i) qrv-recorder with no stream: $(awk -v n="$mi" 'BEGIN {printf "%.1f", n / 1e6}') ms of CPU a second (median; range $(spread "${per[i]}" | awk -F- '{printf "%.1f-%.1f", $1 / 1e6, $2 / 1e6}'))"
beyond() {  # the leg's CPU us per MiB once (i)'s cost a second is taken off, per round
  local n=(${ns_of[$1]}) b=(${bytes_of[$1]}) out="" k
  for k in "${!n[@]}"; do
    out+="$(awk -v n="${n[$k]}" -v b="${b[$k]}" -v i="$mi" -v t="$seconds" 'BEGIN {
      printf "%.0f", (n - i * t) / 1e3 / (b / 1048576) }') "
  done
  echo "$out"
}
xa=$(beyond a | median); xc=$(beyond c | median)
echo "beyond (i), CPU us per MiB: (a) $xa  (c) $xc; against ffmpeg's whole cost (b) $mb:" \
  "$(awk -v a="$xa" -v b="$mb" -v c="$xc" 'BEGIN {printf "(a)/(b) %.2f  (a)/(c) %.2f", a / b, a / c}')"
# Per round, each ratio from legs run next to each other.
ra=(${per[a]}); rb=(${per[b]}); rc=(${per[c]})
ab=""; ac=""
for i in "${!ra[@]}"; do
  ab+="$(awk -v x="${ra[$i]}" -v y="${rb[$i]}" 'BEGIN {printf "%.2f", x / y}') "
  ac+="$(awk -v x="${ra[$i]}" -v y="${rc[$i]}" 'BEGIN {printf "%.2f", x / y}') "
done
echo "per round: (a)/(b) $ab-> median $(echo "$ab" | median);  (a)/(c) $ac-> median $(echo "$ac" | median)"
