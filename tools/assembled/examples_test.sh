#!/usr/bin/env bash
# examples_test.sh BUILD_DIR: the examples of conf/ hold as a set. The README's certificates,
# conf/enforcer.cfg.example with only its certificate paths changed, and conf/policy.example signed
# with its egress catch-all switched to DROP: qrv-enforcer, in a network namespace made here,
# takes the policy from a front end at each of the example's front-end addresses, and then every
# collector that conf/sensor_config.example names by address is still reached (a datagram to
# each UDP collector, a TLS connection to each TLS collector), while a datagram to another address
# or port is refused. Then the README's Removing step 3 takes the enforcer's state back.
# Everything runs in a mount namespace of its own (the shared segment in /dev/shm and the pod
# list in /run are private) and in network namespaces of its own. Needs root; without it, or
# without network namespaces, it exits with 77 (skipped).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: examples_test.sh BUILD_DIR}" && pwd)
source "$root/tools/assembled/test_lib.sh"
private_run examples_test "$0" "$@"
mount -t tmpfs -o mode=755 tmpfs /dev/shm
mount -t tmpfs -o mode=755 tmpfs /run
if ! ip netns add "qrvexprobe-$$" 2>/dev/null; then
  echo "examples_test: skipped: cannot make a network namespace"
  exit 77
fi
ip netns del "qrvexprobe-$$"

enforcer=$build/src/policy-enforcement/agent/linux/qrv-enforcer
efe=$build/tools/efe/qrv-efe
sign=$build/tools/efe/qrv-sign
collector=$build/tools/collector/flow-collector
work=$(mktemp -d /tmp/qrv-examples-test.XXXXXX)
chmod 755 "$work"
id=examples-sensor-$$
host=qrvex-host-$$
peer=qrvex-peer-$$
fail() {
  echo "FAIL: $*" >&2
  tail -n 30 "$work/enforcer.out" "$work"/efe-*.out >&2 2>/dev/null || true
  exit 1
}
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
in_host() { ip netns exec "$host" "$@"; }

cd "$work"
mkdir cert conf proto
printf '%s\n' "$id" >sensor_id

echo "== the README's certificates"
recipe=$(readme_block 'openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/CN=my agent ca" -days 365 -out ca.cert')
[[ -n $recipe ]] || fail "no certificate recipe in the README"
(cd cert && bash -euo pipefail -c "${recipe//SENSOR_ID/$id}" >recipe.out 2>&1) || fail "the recipe: $(cat cert/recipe.out)"

echo "== what the examples name"
sed "s|/usr/local/qrv/cert/|$work/cert/|" "$root/conf/enforcer.cfg.example" >conf/enforcer.cfg
# The lists of enforcer.cfg: ADDRESS PORT per entry.
cfg_list() {
  awk -v list="$1" '$0 ~ "^" list " \\{" {take = 1} take && /endpoint/ {
      match($0, /address: "[^"]*"/); a = substr($0, RSTART + 10, RLENGTH - 11)
      match($0, /port_str: "[^"]*"/); p = substr($0, RSTART + 11, RLENGTH - 12); print a, p }
    /^}/ {take = 0}' conf/enforcer.cfg
}
mapfile -t fronts < <(cfg_list efe_connections)
mapfile -t collectors < <(cfg_list collectors_connections)
((${#fronts[@]} && ${#collectors[@]})) || fail "the enforcer's example names no front end or no collector"
# The sensor's collectors by URL; a TLS collector's name stands for the address of the
# enforcer's first collector, as the operator's name service would give it.
mapfile -t udp < <(sed -n 's|^collector_url: udp://||p' "$root/conf/sensor_config.example")
mapfile -t tls < <(sed -n 's|^collector_url: ssl://||p' "$root/conf/sensor_config.example")
((${#udp[@]} && ${#tls[@]})) || fail "the sensor's example names no UDP or no TLS collector"
echo "front ends: ${fronts[*]}; UDP collectors: ${udp[*]}; TLS collectors: ${tls[*]}"
tls_address=${collectors[0]% *}

sed '/^catch_all_egress_policy {/,/^}/ s/type: ALLOW/type: DROP/' "$root/conf/policy.example" >policy.txt
grep -A3 '^catch_all_egress_policy {' policy.txt | grep -q 'type: DROP' || fail "no egress catch-all to switch"
"$sign" -k cert/signer.key -c cert/signer.cert -u "$id" -p policy.txt -a "$root/conf/enforcement.example" \
  -o policy.bin

echo "== network: $host (10.0.0.1) and $peer (every address the examples name)"
ip netns add "$host"
ip netns add "$peer"
ip link add qrvex0 netns "$host" type veth peer name qrvex1 netns "$peer"
in_host ip addr add 10.0.0.1/24 dev qrvex0
for ns in "$host" "$peer"; do ip -n "$ns" link set lo up; done
in_host ip link set qrvex0 up
other=10.0.0.250
for a in "${fronts[@]% *}" "${collectors[@]% *}" "${udp[@]%:*}" "$other"; do
  ip -n "$peer" addr add "$a/32" dev qrvex1 2>/dev/null || true
done
ip -n "$peer" link set qrvex1 up
ip -n "$peer" route add 10.0.0.1/32 dev qrvex1

echo "== a front end at each address of the example, and the collectors"
i=0
for f in "${fronts[@]}"; do
  run_bg "efe-$i.out" ip netns exec "$peer" "$efe" -m policy.bin -s "efe-$i.status" "${f% *}" "${f#* }" \
    cert/efe.cert cert/efe.key cert/ca.cert
  i=$((i + 1))
done
for t in "${tls[@]}"; do
  run_bg "tls-${t##*:}.out" ip netns exec "$peer" "$collector" tls "$tls_address" "${t##*:}" \
    cert/collector.cert cert/collector.key cert/ca.cert
done
# One datagram at each UDP collector's address, said on its standard output.
for u in "${udp[@]}"; do
  run_bg "udp-${u##*:}.out" ip netns exec "$peer" /usr/bin/python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("listening")
print(s.recv(100).decode())' "${u%:*}" "${u##*:}"
done
for u in "${udp[@]}"; do wait_for 30 grep -q listening "udp-${u##*:}.out" || fail "the UDP listener did not start"; done
for t in "${tls[@]}"; do
  wait_for 30 grep -q 'listening on' "tls-${t##*:}.out" || fail "the TLS collector ${t##*:} did not start"
done

echo "== qrv-enforcer in $host"
run_bg enforcer.out ip netns exec "$host" "$enforcer" --logtostderr --config_file=conf/enforcer.cfg \
  --sensor_id_file=sensor_id --golden_rule_file=conf/golden.proto
enforcer_pid=${pids[-1]}
applied() { grep -qx 'policy_current_version: 1' efe-*.status; }
wait_for 240 applied || fail "the policy was not applied"
in_host iptables -S OUTPUT | grep -qx -- '-P OUTPUT DROP' || fail "the egress catch-all is not DROP: $(in_host iptables -S)"

echo "== what leaves the host under the DROP catch-all"
for u in "${udp[@]}"; do
  in_host bash -c "echo to-$u >/dev/udp/${u%:*}/${u##*:}" || fail "a datagram to the UDP collector $u was refused"
  wait_for 30 grep -qx "to-$u" "udp-${u##*:}.out" || fail "the UDP collector $u got nothing"
  echo "datagram to udp://$u: received"
done
for t in "${tls[@]}"; do
  out=$(in_host openssl s_client -connect "$tls_address:${t##*:}" -servername "${t%:*}" -verify_hostname "${t%:*}" \
    -verify_return_error -CAfile cert/ca.cert -cert cert/client.cert -key cert/client.key -brief </dev/null 2>&1) ||
    fail "no TLS connection to the collector ssl://$t at $tls_address: $out"
  echo "TLS connection to ssl://$t ($tls_address): established"
done
refused() {
  local out
  if out=$(in_host bash -c "echo x >/dev/udp/$1/$2" 2>&1); then fail "a datagram to $1:$2 left the host"; fi
  grep -q 'Operation not permitted' <<<"$out" || fail "a datagram to $1:$2: $out"
  echo "datagram to $1:$2: refused"
}
u=${udp[0]}
refused "$other" "${u##*:}"
refused "${u%:*}" $((${u##*:} + 10))

echo "== the README's Removing, step 3"
kill "$enforcer_pid"
wait "$enforcer_pid" || fail "the enforcer's stop ended with $?"
step3=$(readme_block 'for t in iptables ip6tables; do')
[[ -n $step3 ]] || fail "no step 3 in the README"
in_host bash -euo pipefail -c "$step3" || fail "step 3 failed"
left=$(in_host iptables-save; in_host ip6tables-save; in_host ipset list -n)
if grep -E 'QZ_|qz_' <<<"$left"; then fail "step 3 left the enforcer's state"; fi
[[ ! -e /dev/shm/RudoziZUR ]] || fail "step 3 left the shared segment"
echo "PASS"
