#!/usr/bin/env bash
# Resident memory of the `api` program with TLS under a burst of handshakes that never finish:
# its peak during the burst and where it settles after. Run by hand; loopback only.
#
#   bench/tls_handshakes.sh                     # 10,000 connections, both shapes, ~2 minutes
#   COUNT=5000 MODES=partial ROUNDS=3 bench/tls_handshakes.sh
#   API_BIN=/elsewhere/api bench/tls_handshakes.sh   # another build of the program
#
# MODES (default "idle partial") picks the shapes of the burst:
#   idle     COUNT connections that connect and send nothing
#   partial  COUNT connections that send the first 6 bytes of a TLS record (a ClientHello's
#            header and one byte of it) and then nothing
# Each mode starts a fresh program, takes its resident memory (VmRSS) after start-up as the
# baseline, opens the COUNT connections as fast as it can and holds them HOLD seconds (default
# 12, past the 10 s handshake time-out), closes what is left, and then watches the program idle
# for SETTLE seconds (default 30). ROUNDS (default 1) repeats burst and settling on the same
# program. Printed per round: baseline, peak, settled (at the end of SETTLE), the seconds it took
# to come back within 32 MiB of the baseline, and how many connections the server closed within
# 2 s of the burst (refused at its bound of pending handshakes).
#
# Needs COUNT + ~100 descriptors in this shell and in the program: `ulimit -n` is raised to
# the hard limit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
BUILD_DIR=${BUILD_DIR:-out}
COUNT=${COUNT:-10000}
MODES=${MODES:-idle partial}
ROUNDS=${ROUNDS:-1}
HOLD=${HOLD:-12}
SETTLE=${SETTLE:-30}
API_BIN=${API_BIN:-$root/$BUILD_DIR/build/api/api}
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_work bench-tls
ulimit -n "$(ulimit -Hn)"

if [ "$API_BIN" = "$root/$BUILD_DIR/build/api/api" ]; then
  scripts/setup >/dev/null
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target api >/dev/null
fi

bench_db_start

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1

echo "api: $API_BIN"
echo "connections=$COUNT hold=${HOLD}s settle=${SETTLE}s rounds=$ROUNDS"
printf '%-8s %5s %10s %10s %10s %12s %9s\n' mode round "base MiB" "peak MiB" "settled" "back in (s)" refused
for mode in $MODES; do
  port=$(bench_free_port)
  bench_config "$port" "http://127.0.0.1:9"
  cat >>"$work/velto.toml" <<TOML
[tls]
cert_file = "$work/server.crt"
key_file = "$work/server.key"
TOML
  bench_start_api "$work/api-$mode.log" "$API_BIN"
  bench_await 0.1 -k "https://127.0.0.1:$port/health/live"
  sleep 3
  python3 - "$api_pid" "$port" "$mode" "$COUNT" "$ROUNDS" "$HOLD" "$SETTLE" <<'PY'
import select, socket, sys, time

pid, port, mode, count, rounds, hold, settle = sys.argv[1], int(sys.argv[2]), sys.argv[3], *map(int, sys.argv[4:])
MiB = 1024 * 1024

def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0

# The header of a handshake record announcing 512 bytes, and the first byte of a ClientHello.
partial = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01])
base = rss()
for rnd in range(1, rounds + 1):
    socks, peak = [], rss()
    for i in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        try:
            s.connect(("127.0.0.1", port))
            if mode == "partial":
                s.send(partial)
        except OSError:
            s.close()
            continue
        socks.append(s)
        if i % 500 == 0:
            peak = max(peak, rss())
    # Connections the server closed at once: readable with end-of-file within 2 s.
    refused, deadline = 0, time.time() + 2
    poller, by_fd = select.poll(), {s.fileno(): s for s in socks}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    while time.time() < deadline and by_fd:
        for fd, _ in poller.poll(100):
            try:
                if by_fd[fd].recv(1) == b"":
                    refused += 1
            except OSError:
                refused += 1
            poller.unregister(fd)
            del by_fd[fd]
        peak = max(peak, rss())
    end = time.time() + hold
    while time.time() < end:
        peak = max(peak, rss())
        time.sleep(0.2)
    for s in socks:
        s.close()
    back, start = None, time.time()
    while time.time() - start < settle:
        now = rss()
        peak = max(peak, now)
        if back is None and now <= base + 32 * MiB:
            back = time.time() - start
        time.sleep(0.5)
    settled = rss()
    print(f"{mode:8} {rnd:5} {base / MiB:10.1f} {peak / MiB:10.1f} {settled / MiB:10.1f} "
          f"{'never' if back is None else f'{back:.1f}':>12} {refused:9}", flush=True)
PY
  bench_stop_api
done
