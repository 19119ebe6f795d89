#!/usr/bin/env bash
# HTTP server benchmark: our framework against nginx on the same two CPU cores.
#
#   bench/http.sh            # builds the bench server (Release, out-bench/), runs, prints
#
# Both servers answer the same small JSON body on loopback and are pinned to the same two
# cores; wrk runs pinned to other cores, twice per target, alternating. Then the memory of our
# server is sampled under a 60-second load (at 30 s and 60 s), and HTTP/2 is measured with
# h2load over cleartext (prior knowledge). Prints requests/s, p99 latency and the ratios to
# nginx. Installs nginx-light, wrk and nghttp2-client when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}
OUR_PORT=${OUR_PORT:-18181}
NGINX_PORT=${NGINX_PORT:-18182}
DURATION=${DURATION:-10s}
BODY='{"message":"ok"}'

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
command -v h2load >/dev/null || need+=(nghttp2-client)
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S . -B out-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_BENCH=ON >/dev/null
cmake --build out-bench --target http_bench_server -j4 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Our server: two I/O threads for two cores.
taskset -c "$SERVER_CPUS" out-bench/bench/http/http_bench_server "$OUR_PORT" --h2c 2>"$work/ours.log" &
ours=$!
pids+=("$ours")

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
worker_cpu_affinity auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /empty { default_type application/json; return 200 '$BODY'; }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

for port in "$OUR_PORT" "$NGINX_PORT"; do
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/empty" >/dev/null && break
    sleep 0.1
  done
done
[ "$(curl -fs "http://127.0.0.1:$OUR_PORT/chain")" = "$BODY" ] || { echo "bench server answers wrongly"; exit 1; }
[ "$(curl -fs "http://127.0.0.1:$NGINX_PORT/empty")" = "$BODY" ] || { echo "nginx answers wrongly"; exit 1; }

# wrk's requests/s and p99 (in ms) of one run.
run() {
  local out
  out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c64 -d"$DURATION" --latency "$1")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

declare -A rps p99
for round in 1 2; do
  for target in ours-empty nginx ours-chain ours-api; do
    case $target in
      ours-empty) url="http://127.0.0.1:$OUR_PORT/empty" ;;
      ours-chain) url="http://127.0.0.1:$OUR_PORT/chain" ;;
      ours-api) url="http://127.0.0.1:$OUR_PORT/v1/liveness" ;;
      nginx) url="http://127.0.0.1:$NGINX_PORT/empty" ;;
    esac
    read -r r p < <(run "$url")
    printf '%-11s round %d: %10.0f req/s  p99 %7.2f ms\n' "$target" "$round" "$r" "$p"
    rps[$target]="${rps[$target]:-} $r"
    p99[$target]="${p99[$target]:-} $p"
  done
done

mean() { awk '{s=0; for (i=1;i<=NF;i++) s+=$i; printf "%.2f", s/NF}' <<<"$1"; }
echo
for target in ours-empty ours-chain ours-api nginx; do
  printf '%-11s mean: %10.0f req/s  p99 %7.2f ms\n' "$target" "$(mean "${rps[$target]}")" "$(mean "${p99[$target]}")"
done
ne=$(mean "${rps[nginx]}"); np=$(mean "${p99[nginx]}")
printf 'ratio empty-chain route / nginx: %.2f req/s (target >= 0.80), p99 %.2fx (target <= 2)\n' \
  "$(awk -v a="$(mean "${rps[ours-empty]}")" -v b="$ne" 'BEGIN{print a/b}')" \
  "$(awk -v a="$(mean "${p99[ours-empty]}")" -v b="$np" 'BEGIN{print a/b}')"
printf 'ratio three-middleware route / nginx: %.2f req/s (target >= 0.70)\n' \
  "$(awk -v a="$(mean "${rps[ours-chain]}")" -v b="$ne" 'BEGIN{print a/b}')"
printf 'ratio full API chain (liveness) / nginx: %.2f req/s (target >= 0.50)\n' \
  "$(awk -v a="$(mean "${rps[ours-api]}")" -v b="$ne" 'BEGIN{print a/b}')"

# Memory under 60 s of load: resident size at 30 s and at 60 s.
rss() { awk '/VmRSS/ {print $2}' "/proc/$ours/status"; }
echo
echo "memory: 60 s of load on /empty ..."
taskset -c "$CLIENT_CPUS" wrk -t2 -c64 -d60s "http://127.0.0.1:$OUR_PORT/empty" >/dev/null &
load=$!
sleep 30; r30=$(rss)
wait "$load"; r60=$(rss)
printf 'resident size: %.1f MiB at 30 s, %.1f MiB at 60 s (target <= 64 MiB, not growing)\n' \
  "$(awk -v k="$r30" 'BEGIN{print k/1024}')" "$(awk -v k="$r60" 'BEGIN{print k/1024}')"

echo
echo "HTTP/2 (h2load, cleartext prior knowledge, 64 clients x 10 streams):"
taskset -c "$CLIENT_CPUS" h2load -n 400000 -c 64 -m 10 -t 2 "http://127.0.0.1:$OUR_PORT/empty" |
  grep -E '^finished in|^requests:|^status codes:|time for request:'
