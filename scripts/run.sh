#!/usr/bin/env bash
# Installs what is needed, builds the system and runs its main job: downloads through the
# task-manager service. nginx on 127.0.0.1 (a free port, a temporary prefix) serves three
# generated random files; nb_service_fetch queues them as local tasks of the service (on its
# kom_ calls only) and prints a line per task each second until all have ended, with the
# engine's hub queries answered by the tests' fake hub (which knows no file, as the service's
# hubs would not know a generated one); then the copies' SHA-1s are checked against the
# sources' and nginx and the hub stop.
#   NB_RUN_MIB    size of the three generated files in MiB, in all (default 256)
#   NB_KEEP=1     keep the temporary directory (its path is printed)
# Extra arguments go to nb_service_fetch (e.g. -s KEY=VALUE for an engine setting).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
exec </dev/null
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DNB_BUILD_TESTS=OFF

mib=${NB_RUN_MIB:-256}
work=$(mktemp -d "${TMPDIR:-/tmp}/nb_run.XXXXXX")
nginx_pid=""
hub_pid=""
cleanup() {
  for pid in "$nginx_pid" "$hub_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "${NB_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/download"
echo "== generating $mib MiB of random data in three files"
third=$((mib * 1048576 / 3))
for k in 1 2 3; do
  size=$third
  if [ "$k" = 3 ]; then size=$((mib * 1048576 - 2 * third)); fi
  head -c "$size" /dev/urandom >"$work/www/file$k.bin"
done

# nginx as the tests start it (tests/support/nb_nginx.cpp): their configuration, filled for a
# free port; a port another process took in between is given up for a new one.
nginx=$(command -v nginx || echo /usr/sbin/nginx)
port=""
for _ in 1 2 3 4 5; do
  try=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed -e "s|@PREFIX@|$work|g" -e "s|@ROOT@|$work/www|g" -e "s|@PORT@|$try|g" -e "s|@SERVER@||" \
    tests/support/nginx.conf.in >"$work/nginx.conf"
  "$nginx" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    if curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$try/file1.bin"; then port=$try; break; fi
    if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -n "$port" ]; then break; fi
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
if [ -z "$port" ]; then
  echo "== FAILED: nginx did not start"; cat "$work/error.log" 2>/dev/null; exit 1
fi

/usr/bin/python3 tests/download_engine/src/res_query/fake_hub.py "$work/hub.json" "$work/hub.log" \
  >"$work/hub.out" 2>&1 &
hub_pid=$!
hub_port=""
for _ in $(seq 100); do
  hub_port=$(sed -n 's/^ready \([0-9]*\).*/\1/p' "$work/hub.out")
  if [ -n "$hub_port" ]; then break; fi
  sleep 0.1
done
if [ -z "$hub_port" ]; then
  echo "== FAILED: the hub did not start"; cat "$work/hub.out"; exit 1
fi
hub_args=()
for hub in shub phub partner_cdn tracker bt_hub cdn_manager emule_hub; do
  hub_args+=(-s "res_query_setting.${hub}_addr=127.0.0.1" -s "res_query_setting.${hub}_port=$hub_port")
done

urls=("http://127.0.0.1:$port/file1.bin" "http://127.0.0.1:$port/file2.bin" "http://127.0.0.1:$port/file3.bin")
echo "== nb_service_fetch ${urls[*]}"
start=$(date +%s.%N)
build/release/tools/service_fetch/nb_service_fetch -S "$work/service" "${hub_args[@]}" "$@" \
  "$work/download" "${urls[@]}"
end=$(date +%s.%N)

for k in 1 2 3; do
  want=$(sha1sum <"$work/www/file$k.bin" | cut -d' ' -f1)
  got=$(sha1sum <"$work/download/file$k.bin" | cut -d' ' -f1)
  echo "== file$k.bin source SHA-1 $want"
  echo "== file$k.bin copy   SHA-1 $got"
  if [ "$want" != "$got" ]; then
    echo "== FAILED: the copy of file$k.bin differs from the source"
    exit 1
  fi
done
python3 -c "import sys; t = float(sys.argv[2]) - float(sys.argv[1]); print('== ok: %d MiB in %.1f s (%.1f MiB/s)' % ($mib, t, $mib / t))" "$start" "$end"
