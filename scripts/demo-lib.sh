# Pieces both demos share, sourced by them: the UDP collector with the sensor's configuration, and
# the records the collectors received. They use $collector and run in the demo's work directory.

# start_udp_collector [command prefix...]: flow-collector on 127.0.0.2 (the sensor treats 127.0.0.1
# as a loopback sink and sends nothing there), run behind the prefix (e.g. ip netns exec NS); sets
# collector_pid and writes conf/.sensor_config with it and a file collector.
start_udp_collector() {
  "$@" "$collector" -s -t 4 -p udp.port udp 127.0.0.2 0 > udp_records.txt 2> collector.log &
  collector_pid=$!
  for _ in $(seq 50); do [[ -s udp.port ]] && break; sleep 0.1; done
  [[ -s udp.port ]] || { echo "the UDP collector did not start" >&2; cat collector.log >&2; exit 1; }
  cat > conf/.sensor_config <<CONF
hostname: demo-host
drop_privilege: 0
collector_url: udp://127.0.0.2:$(cat udp.port)
collector_url: file://SENSOR_ID:flows
CONF
}

# print_records FLOWS_FILE: the records of both collectors; fails when there are none.
print_records() {
  echo "== flow records received by the UDP collector =="
  cat udp_records.txt
  echo "== flow records written to the file collector =="
  "$collector" -s file "$1" | tee file_records.txt
  local n_udp n_file
  n_udp=$(wc -l < udp_records.txt)
  n_file=$(wc -l < file_records.txt)
  echo "flow records: $n_udp over UDP, $n_file in the file, $((n_udp + n_file)) in all"
  [[ $((n_udp + n_file)) -gt 0 ]]
}
