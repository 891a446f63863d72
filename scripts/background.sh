# Sourced by the scripts that run the agent's programs and their peers in the background.
pids=()

# run_bg LOG COMMAND...: starts COMMAND with its output in LOG; its pid joins pids, for the clean-up.
run_bg() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds; fails after SECONDS.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  until "$@" 2>/dev/null; do
    ((SECONDS < until)) || return 1
    sleep 0.5
  done
}
