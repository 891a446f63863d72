#!/usr/bin/env bash
# demo-agent.sh BUILD_DIR: the whole agent as an operator runs it, from the programs and tools
# built in BUILD_DIR. It installs the agent into a scratch directory with scripts/install.sh and
# the examples of conf/, then
# - qrv-engine supervises qrv-sensor (split and sandboxed) capturing on the host's end of a veth
#   pair whose other end is in a network namespace made here, with pid lookup on and qrv-worker
#   as its worker, into a TLS and a file collector;
# - a little traffic passes: TCP and UDP both ways, listening processes, short-lived children;
# - qrv-engine supervises qrv-enforcer in a network namespace of its own, against qrv-efe, which
#   sends it a policy signed with qrv-sign; the policy is shown live in iptables and ipset,
#   and is repaired after a rule is deleted behind the agent's back.
# It prints what arrived and exits 0 only when every kind did: flow records with pids, process
# snapshots, the package inventory, forensic events, statistics, and the front end's status.
# Everything runs in a mount namespace of its own: the sandbox user (when the host has none),
# /usr/local/qrv/chroot and /dev/shm are private to it, so the host keeps no trace; the veth pair,
# the namespaces, the processes and the scratch directory are removed at the end.
# Needs root; without it, without network namespaces, or (where the tests' check is built) outside
# the initial network namespace, which alone has the kernel's process events, it exits with 77 (skipped).
# QRV_DEMO_SOAK=SECONDS runs it that long instead (at least 2 minutes) with a UDP collector more and
# a configuration server (python3-websockets) that, half-way, pushes a list of a TLS collector of
# its own, the UDP and the first TLS collector; it prints the records of each kind per collector
# each minute, and exits 0 only when every minute brought flow records, snapshots and statistics,
# every package inventory came whole, the pushed collector got records, some flows their process
# and no flow of the traffic was lost.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/background.sh"
build=$(cd "${1:?usage: demo-agent.sh BUILD_DIR}" && pwd)
deadline=${QRV_DEMO_SECONDS:-180}
soak=${QRV_DEMO_SOAK:-0}

if [[ $(id -u) != 0 ]]; then
  echo "demo-agent: skipped: needs root (network namespaces, iptables, the sensor's sandbox)"
  exit 77
fi
if [[ -z ${QRV_DEMO_PRIVATE:-} ]]; then
  exec env QRV_DEMO_PRIVATE=1 unshare --mount --propagation private bash "$0" "$@"
fi
if ! ip netns add "qrvprobe-$$" 2>/dev/null; then
  echo "demo-agent: skipped: cannot make a network namespace"
  exit 77
fi
ip netns del "qrvprobe-$$"
# Forensic events come from the kernel's process events, to be had only in the host's initial
# network namespace; the check that the tests build subscribes to them as the worker does.
check=$build/tools/assembled/process-events-check
if [[ -x $check ]] && ! why=$("$check"); then
  echo "demo-agent: skipped: $why"
  exit 77
fi
if [[ -e /var/run/nscd/socket ]]; then
  echo "demo-agent: skipped: nscd runs, so the private user database would not be seen"
  exit 77
fi

collector=$build/tools/collector/flow-collector
efe=$build/tools/efe/qrv-efe
sign=$build/tools/efe/qrv-sign
work=$(mktemp -d /tmp/qrv-agent-demo.XXXXXX)
chmod 755 "$work"
prefix=$work/qrv
id=demo-sensor-$$
net=10.$((100 + $$ % 100)).$(($$ / 100 % 250))
host_if=qd$$
ns_peer=qrvdemo-peer-$$
ns_fw=qrvdemo-fw-$$

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns_peer" 2>/dev/null || true
  ip netns del "$ns_fw" 2>/dev/null || true
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== installing the agent into $prefix (the sandbox user and /usr/local/qrv/chroot are private to this run)"
mount -t tmpfs -o mode=755 tmpfs /dev/shm
# /usr/local/qrv/chroot is fixed: an empty one of this run's own, over whatever the host has.
if [[ -d /usr/local/qrv ]]; then
  mount -t tmpfs -o mode=755 tmpfs /usr/local/qrv
else
  mount -t tmpfs -o mode=755 tmpfs /usr/local
fi
if ! getent passwd qrv-sensor >/dev/null; then
  mkdir "$work/userdb"
  uid=64100
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  { cat /etc/passwd; echo "qrv-sensor:x:$uid:$uid::/nonexistent:/usr/sbin/nologin"; } >"$work/userdb/passwd"
  { cat /etc/group; echo "qrv-sensor:x:$uid:"; } >"$work/userdb/group"
  chmod 644 "$work/userdb/passwd" "$work/userdb/group"
  mount --bind "$work/userdb/passwd" /etc/passwd
  mount --bind "$work/userdb/group" /etc/group
fi
bash "$root/scripts/install.sh" "$build" "$prefix"

cd "$prefix"
printf '%s' "$id" >sensor_id

echo "== certificates: one authority for the collector, the front end, the agent and the policy signer"
pki=$prefix/cert
make_cert() {  # make_cert NAME SUBJECT [SAN]: NAME.crt and NAME.key signed by the authority
  local name=$1 subject=$2 san=${3:-}
  openssl req -new -newkey rsa:2048 -nodes -keyout "$pki/$name.key" -subj "$subject" \
    -out "$pki/$name.csr" 2>/dev/null
  local ext=$pki/$name.ext
  echo "basicConstraints=CA:FALSE" >"$ext"
  [[ -n $san ]] && echo "subjectAltName=$san" >>"$ext"
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 1 -sha256 -extfile "$ext" -out "$pki/$name.crt" 2>/dev/null
  rm -f "$pki/$name.csr" "$ext"
}
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -subj "/CN=qrv demo ca" -days 1 \
  -out "$pki/ca.crt" 2>/dev/null
make_cert collector "/CN=collector" "IP:127.0.0.2"
make_cert efe "/CN=efe" "IP:127.0.0.1"
make_cert enforcer "/CN=$id"
make_cert sensor "/CN=$id"
make_cert signer "/CN=qrv-policy-signer"
# The sensor and the enforcer's controller read their certificates and keys as root, before they
# give up root: the sandbox user reaches none of them.
for key in "$pki"/*.key; do
  if setpriv --reuid=qrv-sensor --regid=qrv-sensor --clear-groups cat "$key" >/dev/null 2>&1; then
    echo "the sandbox user qrv-sensor can read $key" >&2
    exit 1
  fi
done

echo "== collectors: TLS on 127.0.0.2, and a file in the sandbox"
run_bg tls_records.txt "$collector" -s -p tls.port tls 127.0.0.2 0 "$pki/collector.crt" "$pki/collector.key"
wait_for 30 test -s tls.port || { echo "the TLS collector did not start" >&2; exit 1; }
collector_files=(tls_records.txt)
if ((soak)); then
  echo "== soak: a UDP collector, the TLS collector to be pushed, the configuration server"
  run_bg udp_records.txt "$collector" -s -p udp.port udp 127.0.0.2 0
  run_bg pushed_records.txt "$collector" -s -p pushed.port tls 127.0.0.2 0 "$pki/collector.crt" "$pki/collector.key"
  mkfifo ws.fifo
  exec 3<>ws.fifo
  /usr/bin/python3 "$root/src/sensor/ovs/tests/control/ws_test_server.py" <ws.fifo >ws.out 2>&1 &
  pids+=($!)
  wait_for 30 test -s udp.port -a -s pushed.port || { echo "the soak's collectors did not start" >&2; exit 1; }
  wait_for 30 grep -q '^PORT ' ws.out || { echo "the configuration server did not start" >&2; cat ws.out >&2; exit 1; }
  collector_files+=(udp_records.txt pushed_records.txt)
fi
# In the changed root's conf/, which the sandbox user owns.
flows_file=/usr/local/qrv/chroot/conf/${id}_flows

{
  grep -v -e '^#' -e '^$' "$root/conf/sensor_config.example" |
    grep -v -e '^collector_url:' -e '^auto_netdevice:' -e '^ps_snapshot_interval_sec:' \
      -e '^pkg_snapshot_interval_sec:' -e '^ps_forensics_interval_sec:' -e '^cpu_quota_us:'
  echo "sensor_id: $id"
  echo "hostname: qrv-demo"
  echo "collector_url: ssl://127.0.0.2:$(cat tls.port)"
  echo "collector_url: file://conf/SENSOR_ID:flows"
  echo "auto_netdevice: 0"
  echo "device: $host_if"
  echo "cert_path: $pki/ca.crt"
  echo "client_cert_path: $pki/sensor.crt"
  echo "client_key_path: $pki/sensor.key"
  echo "ps_snapshot_interval_sec: 30"
  # Room for the pid lookups, which stop while the sensor is near its CPU quota, on a busy host.
  echo "cpu_quota_us: 200000"
  echo "pkg_snapshot_interval_sec: 20"
  echo "ps_forensics_interval_sec: 5"
  if ((soak)); then
    echo "collector_url: udp://127.0.0.2:$(cat udp.port)"
    echo "config_server_url: ws://127.0.0.1:$(awk '/^PORT / {print $2; exit}' ws.out)"
  fi
} >conf/.sensor_config

echo "== network: $host_if ($net.1) here, its peer ($net.2) in namespace $ns_peer"
ip netns add "$ns_peer"
ip link add "$host_if" type veth peer name qdemo1 netns "$ns_peer"
ip addr add "$net.1/24" dev "$host_if"
ip link set "$host_if" up
ip -n "$ns_peer" addr add "$net.2/24" dev qdemo1
ip -n "$ns_peer" link set lo up
ip -n "$ns_peer" link set qdemo1 up

echo "== qrv-engine starts qrv-sensor (it starts qrv-worker five seconds later)"
run_bg engine-sensor.out ./qrv-engine -n ./qrv-sensor
started=$SECONDS

echo "== the front end and qrv-enforcer in namespace $ns_fw"
ip netns add "$ns_fw"
ip -n "$ns_fw" link set lo up
"$sign" -k "$pki/signer.key" -c "$pki/signer.crt" -u "$id" -p "$root/conf/policy.example" \
  -a "$root/conf/enforcement.example" -o policy.bin
run_bg efe.out ip netns exec "$ns_fw" "$efe" -m policy.bin -s efe.status -p efe.port \
  127.0.0.1 0 "$pki/efe.crt" "$pki/efe.key" "$pki/ca.crt"
efe_pid=${pids[-1]}
wait_for 30 test -s efe.port || { echo "the front end did not start" >&2; cat efe.out >&2; exit 1; }
{
  sed -e "s|10.0.0.6|127.0.0.1|" -e "s|\"8443\"|\"$(cat efe.port)\"|" \
    -e "s|/usr/local/qrv/cert/ca.cert|$pki/ca.crt|" \
    -e "s|/usr/local/qrv/cert/enforcer.cert|$pki/enforcer.crt|" \
    -e "s|/usr/local/qrv/cert/enforcer.key|$pki/enforcer.key|" \
    -e "s|^enforcer_interval: 5 |enforcer_interval: 2 |" -e "s|^stats_interval: 60 |stats_interval: 5 |" \
    -e "s|^firewall_dump_interval: 60 |firewall_dump_interval: 5 |" \
    -e "s|^registration_request_interval: 30 |registration_request_interval: 2 |" \
    "$root/conf/enforcer.cfg.example" | sed '/^efe_connections {$/{N;N;N;/10.0.0.8/d}'
} >conf/enforcer.cfg
run_bg engine-enforcer.out ip netns exec "$ns_fw" ./qrv-engine -n ./qrv-enforcer --logtostderr \
  --config_file=conf/enforcer.cfg --sensor_id_file=sensor_id --golden_rule_file=conf/golden.proto

echo "== traffic between $net.1 and $net.2: TCP and UDP both ways, listening processes, short-lived children"
run_bg server-here.out openssl s_server -quiet -accept "$net.1:7443" -cert "$pki/collector.crt" -key "$pki/collector.key"
run_bg server-peer.out ip netns exec "$ns_peer" openssl s_server -quiet -accept "$net.2:7443" \
  -cert "$pki/collector.crt" -key "$pki/collector.key"
traffic() {
  for i in 1 2 3; do
    bash -c "echo hello-$i > /dev/udp/$net.2/7000"
    ip netns exec "$ns_peer" bash -c "echo reply-$i > /dev/udp/$net.1/7001"
  done
  # Connections held open for a few export intervals by short-lived children, so that their
  # processes are found.
  timeout 15 bash -c "exec 3<>/dev/tcp/$net.2/7443; sleep 8" 2>/dev/null &
  pids+=($!)
  ip netns exec "$ns_peer" timeout 15 bash -c "exec 3<>/dev/tcp/$net.1/7443; sleep 8" 2>/dev/null &
  pids+=($!)
  bash -c "uname -a; id; ls /" >/dev/null
}

# records: one summary line per record from every collector.
records() {
  cat "${collector_files[@]}"
  "$collector" -s file "$flows_file" 2>/dev/null
}
policy_live() {
  grep -q -- '-A QZ_INPUT .*ssh from admins' <<<"$(ip netns exec "$ns_fw" iptables-save -t filter)" &&
    [[ $(ip netns exec "$ns_fw" ipset list -n | wc -l) -ge 2 ]] &&
    grep -q '^policy_current_version: 1$' efe.status
}
# Each kind of record by what its summary line holds; the policy last.
labels=("flow records with their process" "process snapshots" "package inventory" "forensic events"
  "statistics" "policy live")
patterns=(' pid [1-9]' 'machine info SNAPSHOT' 'machine info PACKAGE_INFO' 'forensic events [1-9]'
  'sensor statistics')
arrived=()
# all_arrived: says which kinds arrived since the last call; true when all have.
all_arrived() {
  local i now
  now=$(records)
  for i in "${!labels[@]}"; do
    [[ -n ${arrived[i]:-} ]] && continue
    if ((i < ${#patterns[@]})); then
      grep -q -- "${patterns[i]}" <<<"$now" || continue
    else
      policy_live || continue
    fi
    arrived[i]=$((SECONDS - started))
    echo "after ${arrived[i]} s: ${labels[i]}"
  done
  ((${#arrived[@]} == ${#labels[@]}))
}

# tally FILE: the count of each kind of record in a collector's summary lines.
tally() {
  awk '/ flow / {n["flows"]++} / pid [1-9]/ {n["with-pid"]++} / machine info / {sub(":", "", $4); n[$4]++}
    / sensor statistics$/ {n["statistics"]++} / interfaces: / {n["interfaces"]++}
    END {for (k in n) print k, n[k]}' "$1"
}
soak_kinds=(flows with-pid SNAPSHOT PACKAGE_INFO FORENSIC statistics interfaces)
# The inventory is not needed each minute: its wait is the interval plus -600 to 599 s.
soak_needed=(flows SNAPSHOT statistics)
declare -A soak_last
soak_failures=()
# soak_minute N: the records of each kind each collector got since the last call; notes a
# needed kind that no collector got.
soak_minute() {
  "$collector" -s file "$flows_file" >file_records.txt 2>/dev/null || true
  local c k n line total
  declare -A sum=()
  printf '  minute %s:' "$1"
  for c in "${collector_files[@]}" file_records.txt; do
    declare -A now=()
    while read -r k n; do now[$k]=$n; done < <(tally "$c")
    line=""
    for k in "${soak_kinds[@]}"; do
      total=${now[$k]:-0}
      n=$((total - ${soak_last[$c.$k]:-0}))
      soak_last[$c.$k]=$total
      sum[$k]=$((${sum[$k]:-0} + n))
      ((n == 0)) || line+=" $k $n"
    done
    printf '  %s:%s;' "${c%_records.txt}" "${line:- nothing}"
    unset now
  done
  echo
  for k in "${soak_needed[@]}"; do
    ((${sum[$k]:-0} > 0)) || soak_failures+=("minute $1: no $k")
  done
}
# soak_traffic ROUND: the demo's traffic, and UDP each way to ports of the round, so that each
# round's flows can be found.
soak_traffic() {
  traffic
  bash -c "echo soak-$1 > /dev/udp/$net.2/$((20000 + $1))"
  ip netns exec "$ns_peer" bash -c "echo soak-$1 > /dev/udp/$net.1/$((21000 + $1))"
}
# soak_push: SET_COLLECTORS with the pushed TLS collector first, then the UDP and the first TLS one.
soak_push() {
  protoc -I "$root/common/proto/sensor-ws" --encode=sensor_ws_proto.sensor_ws_msg sensor-ws.proto <<EOM |
cmd: SET_COLLECTORS
collector_addr { address: "127.0.0.2" port_number: $(cat pushed.port) proto: SSL }
collector_addr { address: "127.0.0.2" port_number: $(cat udp.port) proto: UDP }
collector_addr { address: "127.0.0.2" port_number: $(cat tls.port) proto: SSL }
EOM
    od -An -v -tx1 | tr -d ' \n' >push.hex
}
soak_run() {
  local round=0 minute=0 pushed=0 connects seen=0
  echo "== soak: $soak s; the configuration server pushes its collectors after $((soak / 2)) s; counts per minute"
  soak_push
  while ((SECONDS - started < soak)); do
    soak_traffic "$round"
    round=$((round + 1))
    ((SECONDS - started < soak / 2)) || pushed=1
    # Pushed again at every connection, as after a restart of the sensor.
    connects=$(grep -c '^CONNECT ' ws.out || true)
    if ((pushed && connects > seen)); then
      echo "SEND $(cat push.hex)" >&3
      echo "  after $((SECONDS - started)) s: collectors pushed (connection $connects)"
      seen=$connects
    fi
    if ((SECONDS - started >= 60 * (minute + 1))); then
      minute=$((minute + 1))
      soak_minute "$minute"
    fi
    sleep 10
  done
  # The last round's flows end and are exported within a few seconds.
  sleep 15
  soak_minute "$((minute + 1)) and the last flows"
  records >all_records.txt
  local lost=0 r n t
  for ((r = 0; r < round; r++)); do
    grep -q -- "-> $net.2:$((20000 + r)) proto 17" all_records.txt || lost=$((lost + 1))
    grep -q -- "-> $net.1:$((21000 + r)) proto 17" all_records.txt || lost=$((lost + 1))
  done
  echo "  UDP flows of the traffic: $((2 * round)) sent, $lost not reported"
  ((lost == 0)) || soak_failures+=("$lost flows of the traffic not reported")
  # Every inventory whole: the packages of all its messages make the total each one names.
  local inventory
  inventory=$(awk '/ machine info PACKAGE_INFO: / {n += $8; t = $10} END {print n + 0, t + 0}' all_records.txt)
  read -r n t <<<"$inventory"
  echo "  package inventories: $n packages, $((t ? n / t : 0)) runs of $t, $((t ? n % t : 0)) packages over"
  ((t > 0 && n % t == 0)) || soak_failures+=("an inventory came incomplete or none came")
  grep -q ' flow \| machine info \| sensor statistics' pushed_records.txt ||
    soak_failures+=("the pushed collector got nothing")
  grep -q ' pid [1-9]' all_records.txt || soak_failures+=("no flow record with its process")
  echo "  sensor starts: $(grep -c 'reading from config file' log/qrv-sensor.log || true);" \
    "worker starts: $(grep -c 'config.Current: ' log/qrv-sensor.log || true);" \
    "lines about drops: $(grep -ci 'drop' log/qrv-sensor.log || true)"
}

if ((soak)); then
  soak_run
  if ((${#soak_failures[@]})); then
    printf 'demo-agent: soak: %s\n' "${soak_failures[@]}" >&2
    tail -n 40 log/qrv-sensor.log >&2
    exit 1
  fi
  echo "demo-agent: soak: every kind arrived every minute, across the collectors and the pushed one"
  exit 0
fi

echo "== waiting for every kind of record (at most $deadline s)"
until all_arrived; do
  if ((SECONDS - started > deadline)); then break; fi
  traffic
  sleep 5
done
elapsed=$((SECONDS - started))

echo
echo "== what arrived in $elapsed s (both collectors share the records)"
records >all_records.txt
count() { grep -c -- "$1" all_records.txt || true; }
echo "flow records:        $(count ' flow ') ($(count ' pid [1-9]') with their process)"
grep -- ' pid [1-9]' all_records.txt | head -n 4 | sed 's/^/    /' || true
echo "process snapshots:   $(count 'machine info SNAPSHOT')"
grep -m 1 -- 'machine info SNAPSHOT' all_records.txt | sed 's/^/    /' || true
echo "package inventories: $(count 'machine info PACKAGE_INFO')"
grep -m 1 -- 'machine info PACKAGE_INFO' all_records.txt | sed 's/^/    /' || true
echo "forensic events:     $(grep -- 'machine info FORENSIC' all_records.txt | awk '{s += $NF} END {print s + 0}') in $(count 'machine info FORENSIC') updates"
echo "statistics:          $(count 'sensor statistics') reports"
echo
echo "== the policy in namespace $ns_fw"
ip netns exec "$ns_fw" iptables-save -t filter | grep -E -- '^-A (QZ_INPUT|QZ_OUTPUT) ' | sed 's/^/    /' || true
for set in $(ip netns exec "$ns_fw" ipset list -n); do
  echo "    ipset $set: $(ip netns exec "$ns_fw" ipset list "$set" | sed -n '/^Members:/,$p' | tail -n +2 | tr '\n' ' ')"
done
repaired=no
if policy_live; then
  rule=$(ip netns exec "$ns_fw" iptables -L QZ_INPUT -n --line-numbers | awk '/ssh from admins/ {print $1; exit}')
  ip netns exec "$ns_fw" iptables -D QZ_INPUT "$rule"
  tampered=$SECONDS
  if wait_for 30 policy_live; then repaired="yes, in $((SECONDS - tampered)) s"; fi
  echo "a rule deleted behind the agent's back is back: $repaired"
fi
echo
echo "== the front end's status"
sed 's/^/    /' efe.status
echo
echo "logs: $prefix/log/qrv-sensor.log, $prefix/log/qrv-enforcer.log (removed with the scratch directory)"

if ((${#arrived[@]} == ${#labels[@]})) && [[ $repaired != no ]]; then
  echo "demo-agent: every kind arrived and the policy is live"
  exit 0
fi
for i in "${!labels[@]}"; do
  [[ -n ${arrived[i]:-} ]] || echo "demo-agent: missing: ${labels[i]}" >&2
done
[[ $repaired != no ]] || echo "demo-agent: missing: the repair of the policy" >&2
echo "demo-agent: the last lines of the logs:" >&2
tail -n 30 log/qrv-sensor.log log/qrv-enforcer.log efe.out >&2 || true
exit 1
