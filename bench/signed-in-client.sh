# Sourced by bench/run-api-load, bench/run-idle and bench/run-lan-load,
# inside the private network namespace they run in: starts the dev service
# and the client against it as scripts/run does (a data folder of the
# caller's, a stand-in browser that notes the boot page's address), and signs
# the desk in with the dev key. The caller sets `data` (an empty folder) and `pids` (an array whose
# processes it stops on exit) first.

bench_name=${bench_name:-bench}

# Waits up to $2 seconds for file $1 to appear.
wait_for_file() {
  for _ in $(seq $(($2 * 10))); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "$bench_name: $1 did not appear" >&2
  return 1
}

# Starts the dev service on cores $1; sets `service`.
start_dev_service() {
  taskset -c "$1" build/linux/tools/dev-service/tarnevo_dev_service --port-file "$data/service-port" \
    >"$data/service.log" 2>&1 &
  pids+=($!)
  wait_for_file "$data/service-port" 10
  service="http://127.0.0.1:$(cat "$data/service-port")"
}

# The client's data folder, where it keeps its cache, for LOCALAPPDATA=$data.
client_data_folder() { echo "$data/TarnevoCafe"; }

# Starts program $2 on cores $1 with the stand-in browser first on its PATH
# (and whatever else the caller put in $data/bin), the remaining arguments
# added to its environment (NAME=VALUE); waits for its boot page. Sets
# `client` (its process id), `local_api` and `token`.
start_client() {
  local cores=$1 program=$2
  shift 2
  mkdir -p "$data/bin"
  cat >"$data/bin/chromium" <<EOF
#!/bin/sh
for a in "\$@"; do
  case "\$a" in --app=*) echo "\${a#--app=}" > "$data/dashboard.part" && mv "$data/dashboard.part" "$data/dashboard" ;; esac
done
EOF
  chmod +x "$data/bin/chromium"
  # A desk's environment names no bundle of trusted roots, so the client
  # looks them up in the system's folder; some machines' tools set one.
  env -u SSL_CERT_FILE -u SSL_CERT_DIR LOCALAPPDATA="$data" XDG_CONFIG_HOME="$data/config" PATH="$data/bin:$PATH" "$@" \
    taskset -c "$cores" "$program" >"$data/client.log" 2>&1 &
  client=$!
  pids+=("$client")
  wait_for_file "$data/dashboard" 60
  local dashboard
  dashboard=$(cat "$data/dashboard")
  local_api=${dashboard%%/boot*}
  token=${dashboard##*token=}
}

# A local API call with the token: method $1, path $2, JSON body $3 (POST).
local_call() {
  if [ "$1" = GET ]; then
    curl -sS --fail-with-body -H "x-tarnevo-local-token: $token" "$local_api$2"
  else
    curl -sS --fail-with-body -X "$1" -H "x-tarnevo-local-token: $token" -H "Content-Type: application/json" \
      --data "$3" "$local_api$2"
  fi
}

# Signs the desk in with the dev key as café $1, desk $2, and waits (up to 30
# s) until the service has it connected.
sign_in() {
  local_call POST /local/login/key \
    "{\"api_url\":\"$service\",\"api_key\":\"tarnevo_sk_dev\",\"cafe_id\":\"$1\",\"desk_id\":\"$2\"}" >/dev/null
  for _ in $(seq 300); do
    grep -q "connected, signed in" "$data/service.log" && return 0
    sleep 0.1
  done
  echo "$bench_name: the desk did not connect to the dev service" >&2
  return 1
}

# Resident memory of process $1 in KiB: field $2 of its status (VmRSS, VmHWM).
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
