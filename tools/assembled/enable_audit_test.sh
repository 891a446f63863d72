#!/usr/bin/env bash
# enable_audit_test.sh SCRIPT WORKER: enable_audit.sh loads the operator's rules and the rules the
# real worker writes, and takes back only those: the host's own rules outlive every run. A real
# auditctl would change the host's kernel rules, so a stand-in first on PATH keeps the rule list in
# a file: each rule is "a" (for -a and -A) or "w" (for -w) followed by the rest of its words.
set -euo pipefail
script=$(realpath "$1")
worker=$(realpath "$2")
work=$(mktemp -d /tmp/qrv-enable-audit-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir "$work/bin"
cat >"$work/bin/auditctl" <<'EOF'
#!/bin/sh
# The kernel's rules in "rules"; every call in "calls"; with a file "locked" every change fails
# (as with the audit configuration locked). The changes asked for are counted in "changes"; with
# a file "stop" that holds "N WHEN SIGNAL", the Nth sends SIGNAL to the caller's process group
# before it is made or after (WHEN: before, after), as a stop of the sensor would. Shell
# built-ins only: the test runs it often.
dir=${0%/*}
rules=$dir/rules
printf '%s\n' "$*" >>"$dir/calls"
[ -f "$rules" ] || : >"$rules"
n=0
change() {
  if [ -e "$dir/locked" ]; then
    echo "Error sending $1 rule data request (Operation not permitted)" >&2
    exit 1
  fi
  [ -f "$dir/changes" ] && read -r n <"$dir/changes"
  n=$((n + 1))
  echo "$n" >"$dir/changes"
  interrupt before
}
interrupt() {
  [ -f "$dir/stop" ] || return 0
  read -r at when sig <"$dir/stop"
  if [ "$n" = "$at" ] && [ "$when" = "$1" ]; then kill -s "$sig" 0; fi
}
# keep TEST...: the rules for which TEST (a command given the rule last) fails, in $kept; true
# when TEST held for any.
keep() {
  kept= found=1
  while IFS= read -r r; do
    if "$@" "$r"; then found=0; else kept="$kept$r
"; fi
  done <"$rules"
  return "$found"
}
is() { [ "$2" = "$1" ]; }
has_key() { case "$2 " in *" -k $1 "*) return 0 ;; *) return 1 ;; esac; }
op=$1
shift
case "$op" in
  -w | -W) rule="w $*" ;;
  *) rule="a $*" ;;
esac
case "$op" in
  -l)
    if [ -s "$rules" ]; then cat "$rules"; else echo "No rules"; fi
    ;;
  -a | -A | -w)
    change add
    if keep is "$rule"; then
      echo "Error sending add rule data request (Rule exists)" >&2
      interrupt after
      exit 1
    fi
    if [ "$op" = -A ]; then printf '%s\n%s' "$rule" "$kept" >"$rules"; else printf '%s\n' "$rule" >>"$rules"; fi
    interrupt after
    ;;
  -d | -W)
    change delete
    if ! keep is "$rule"; then
      echo "Error sending delete rule data request (No rule matches)" >&2
      exit 1
    fi
    printf '%s' "$kept" >"$rules"
    interrupt after
    ;;
  -D)
    change delete
    if [ $# -eq 2 ] && [ "$1" = -k ]; then
      keep has_key "$2"
      printf '%s' "$kept" >"$rules"
    else
      : >"$rules"
    fi
    ;;
  -R)
    # Each line as its own call; the first that fails ends the load.
    while read -r line; do
      case "$line" in '' | '#'*) continue ;; esac
      # shellcheck disable=SC2086
      "$0" $line || exit 1
    done <"$1"
    ;;
  *)
    echo "stand-in auditctl: $op $* is not modelled" >&2
    exit 1
    ;;
esac
EOF
chmod +x "$work/bin/auditctl"

# The worker writes its rules file as it starts; it ends at the end of its input.
mkdir -p "$work/worker/conf"
mkfifo "$work/worker/in"
(cd "$work/worker" && exec "$worker" --sensorid enable-audit-test --statssecs 0 --pkgsecs 0 --procrealtime 0 \
  <in >/dev/null 2>worker.log) &
worker_pid=$!
exec 3>"$work/worker/in"
for ((i = 0; i < 600; i++)); do
  [[ -f $work/worker/qzau.rules ]] && break
  kill -0 "$worker_pid" 2>/dev/null || break
  sleep 0.1
done
exec 3>&-
wait "$worker_pid" || fail "the worker ended with $?: $(cat "$work/worker/worker.log")"
[[ -f $work/worker/qzau.rules ]] || fail "the worker wrote no qzau.rules: $(cat "$work/worker/worker.log")"
worker_rules=$(sed -E 's/^-a /a /; s/^-w /w /' "$work/worker/qzau.rules")
grep -q ' -k qz-mprotect$' <<<"$worker_rules" || fail "unexpected worker rules: $worker_rules"

host_rules='w /etc/hosts -p wa -k host-hosts
a always,exit -F arch=b64 -S execve -k host-exec
a always,exit -F arch=b64 -S open -F auid>=1000
w /etc/sudoers -p wa -k sudoers'

# A fresh installation directory and a kernel that holds the host's rules.
dir=
fresh() {
  dir=$(mktemp -d "$work/inst.XXXXXX")
  mkdir "$dir/conf"
  cp "$work/worker/qzau.rules" "$dir/"
  rm -f "$work/bin/rules" "$work/bin/calls" "$work/bin/locked" "$work/bin/changes" "$work/bin/stop"
  while read -r kind rest; do
    # shellcheck disable=SC2086
    if [[ $kind == w ]]; then "$work/bin/auditctl" -w $rest; else "$work/bin/auditctl" -a $rest; fi
  done <<<"$host_rules"
  : >"$work/bin/calls"
}
# expect_rc CODE ARG: runs the script in the installation directory with the stand-in first on
# PATH; its standard error is left in $err.
err=
expect_rc() {
  local rc=0
  err=$(cd "$dir" && PATH="$work/bin:$PATH" "$script" "$2" 2>&1) || rc=$?
  [[ $rc == "$1" ]] || fail "$case: enable_audit.sh $2: exit code $rc, not $1: $err"
}
sorted() { sort <<<"$1" | sed '/^$/d'; }
expect_rules() {
  local got
  got=$(cat "$work/bin/rules")
  [[ $(sorted "$got") == "$(sorted "$1")" ]] || fail "$case: kernel rules:
$got
expected:
$1"
}
# The host's rules, in their order, and nothing else.
expect_host_rules() {
  [[ $(cat "$work/bin/rules") == "$host_rules" ]] || fail "$case: the host's rules changed:
$(cat "$work/bin/rules")"
}
# No call acts on the whole audit system, and none adds a rule that silences auditing.
expect_no_host_wide_calls() {
  if grep -E '(^| )-(D|R|e|b|f|r)( |$)|^-[aA] .*(never|exclude)' "$work/bin/calls"; then
    fail "$case: calls that act on the whole audit system"
  fi
}

case="operator and worker rules"
fresh
printf '%s\n' '# the operator'"'"'s rules' '' '-w /etc/sudoers -p wa -k sudoers' \
  '-a always,exit -F arch=b64 -S unlink -k op-unlink' '   -w /var/log/secret   -p r	-k op-secret  ' \
  >"$dir/conf/audit.rules"
mine='a always,exit -F arch=b64 -S unlink -k op-unlink
w /var/log/secret -p r -k op-secret'
expect_rc 0 1
expect_rules "$host_rules
$mine
$worker_rules"
# Loaded again: the same rules, once each, and no failure.
expect_rc 0 1
expect_rules "$host_rules
$mine
$worker_rules"
expect_rc 0 0
expect_host_rules
# The sudoers rule was the host's before the first run: it stays.
expect_rc 0 0
expect_host_rules
expect_no_host_wide_calls

case="lines that act on the whole audit system"
fresh
refused=('-D' '-e 2' '-b 8192' '-f 2' '-r 0' '-R /etc/audit/audit.rules' '-a always,exit -S open -k sneaky -D'
  '-a always,exit -S open -k sneaky -e 2' '-w /etc/x -p w -kx' '-w' 'x -D')
silencing=('-A never,task' '-a never,exit -S all' '-a exclude,always -F msgtype>=1000' '-a exit,never -S open'
  '-A always,exclude -F msgtype=SYSCALL' '-a NEVER,exit -S all')
printf '%s\n' "${refused[@]}" "${silencing[@]}" '-a always,exit -F arch=b64 -S unlink -k op-unlink' \
  >"$dir/conf/audit.rules"
# expect_refusals FILE WHAT: each line of refused was named as refused in FILE, not WHAT (loaded,
# deleted) because it is not a rule line; with WHAT loaded, each silencing rule was named as well.
expect_refusals() {
  local file=$1 what=$2 line
  for line in "${refused[@]}"; do
    grep -qxF -- "enable_audit.sh: $file: not a rule line, not $what: $line" <<<"$err" ||
      fail "$case: '$line' not said: $err"
  done
  [[ $what == loaded ]] || return 0
  for line in "${silencing[@]}"; do
    grep -qxF -- "enable_audit.sh: $file: silences the host's auditing, not loaded: $line" <<<"$err" ||
      fail "$case: '$line' not said: $err"
  done
}
expect_rc 1 1
expect_refusals conf/audit.rules loaded
expect_rules "$host_rules
a always,exit -F arch=b64 -S unlink -k op-unlink
$worker_rules"
expect_rc 0 0
expect_host_rules
expect_no_host_wide_calls

# Rules that an earlier version of the script loaded and listed, whatever their action, are the
# agent's and are taken back: deleting a rule silences nothing. Other lines are never run.
case="the list of loaded rules"
fresh
expect_rc 0 1
for line in "${silencing[@]}"; do
  # shellcheck disable=SC2086
  "$work/bin/auditctl" $line
  printf '%s\n' "$line" >>"$dir/audit_rules.loaded"
done
printf '%s\n' "${refused[@]}" >>"$dir/audit_rules.loaded"
: >"$work/bin/calls"
expect_rc 1 0
expect_refusals audit_rules.loaded deleted
grep -q "silences" <<<"$err" && fail "$case: a listed rule was refused: $err"
expect_host_rules
expect_no_host_wide_calls
[[ ! -e $dir/audit_rules.loaded ]] || fail "$case: the list stays: $(cat "$dir/audit_rules.loaded")"

# A rules file edited on another system: its carriage returns are no part of the rules.
case="CRLF line ends"
fresh
printf '%s\r\n' '# the operator'"'"'s rules' '' '-a exit,never' '-w /var/log/secret -p r -k op-secret' \
  '-a always,exit -F arch=b64 -S unlink -k op-unlink' >"$dir/conf/audit.rules"
printf '%s\r' '-w /etc/shadow -p wa -k op-shadow' >>"$dir/conf/audit.rules"
expect_rc 1 1
grep -qxF "enable_audit.sh: conf/audit.rules: silences the host's auditing, not loaded: -a exit,never" \
  <<<"$err" || fail "$case: the never rule not refused: $err"
expect_rules "$host_rules
w /var/log/secret -p r -k op-secret
a always,exit -F arch=b64 -S unlink -k op-unlink
w /etc/shadow -p wa -k op-shadow
$worker_rules"
expect_rc 0 0
expect_host_rules
expect_no_host_wide_calls

# A run stopped at any change it asks for, before the change or after it, by SIGKILL (the sensor's
# end takes the script with it) or SIGTERM (a stop of the sensor's process group): whatever runs
# next, the host's rules are left in the end, and only they.
operator_rules() {
  printf '%s\n' '-w /etc/sudoers -p wa -k sudoers' '-a always,exit -F arch=b64 -S unlink -k op-unlink' \
    '-A always,exit -F arch=b64 -S rename -k op-rename' >"$dir/conf/audit.rules"
}
# changes_of ARG: the changes a whole run asks for.
changes_of() {
  rm -f "$work/bin/changes"
  expect_rc 0 "$1"
  cat "$work/bin/changes"
}
# stopped ARG N WHEN SIGNAL: runs the script in a process group of its own, stopped at the Nth change.
stopped() {
  echo "$2 $3 $4" >"$work/bin/stop"
  rm -f "$work/bin/changes"
  # The shell's notice of the signal is not the test's output.
  if (cd "$dir" && PATH="$work/bin:$PATH" setsid -w "$script" "$1" >/dev/null 2>&1) 2>/dev/null; then
    fail "$case: not stopped"
  fi
  rm "$work/bin/stop"
}
fresh
operator_rules
loads=$(changes_of 1)
unloads=$(changes_of 0)
((loads >= 5 && unloads >= 4)) || fail "a whole run asks for $loads changes to load and $unloads to take back"
# A stopped run's pending rule is judged by the run after it, whether that loads or takes back.
while read -r when sig next; do
  for ((k = 1; k <= loads; k++)); do
    case="1 stopped by SIG$sig $when change $k of $loads, then $next"
    fresh
    operator_rules
    stopped 1 "$k" "$when" "$sig"
    for arg in $next; do expect_rc 0 "$arg"; done
    expect_host_rules
  done
done <<<'before KILL 1 0
after KILL 1 0
after KILL 0'
# The reproduction: SIGTERM after two of the rules were added.
case="1 stopped by SIGTERM after change 3 of $loads, then 1 0"
fresh
operator_rules
stopped 1 3 after TERM
expect_rc 0 1
expect_rc 0 0
expect_host_rules
for ((k = 1; k <= unloads; k++)); do
  case="0 stopped by SIGKILL after change $k of $unloads, then 0"
  fresh
  operator_rules
  expect_rc 0 1
  stopped 0 "$k" after KILL
  expect_rc 0 0
  expect_host_rules
done
# The operator's rules changed after a stopped run: what it added is taken back with the rest.
case="1 stopped, the operator's rules changed, then 1 and 0"
fresh
operator_rules
stopped 1 2 after KILL
echo '-a always,exit -F arch=b64 -S chmod -k op-chmod' >"$dir/conf/audit.rules"
expect_rc 0 1
grep -q 'op-chmod' "$work/bin/rules" || fail "$case: the new rule is not loaded"
expect_rc 0 0
expect_host_rules

case="no operator rules"
fresh
expect_rc 0 1
expect_rules "$host_rules
$worker_rules"
expect_rc 0 0
expect_host_rules

case="operator rules changed between runs"
fresh
echo '-a always,exit -F arch=b64 -S unlink -k op-unlink' >"$dir/conf/audit.rules"
expect_rc 0 1
echo '-A always,exit -F arch=b64 -S rename -k op-rename' >"$dir/conf/audit.rules"
expect_rc 0 1
expect_rules "$host_rules
a always,exit -F arch=b64 -S rename -k op-rename
$worker_rules"
expect_rc 0 0
expect_host_rules

case="audit configuration locked"
fresh
echo '-a always,exit -F arch=b64 -S unlink -k op-unlink' >"$dir/conf/audit.rules"
touch "$work/bin/locked"
expect_rc 1 1
grep -q 'Operation not permitted' <<<"$err" || fail "$case: the reason is not said: $err"
expect_host_rules
rm "$work/bin/locked"
expect_rc 0 1
# A failed removal is a failure, and what stays is still taken back later.
touch "$work/bin/locked"
expect_rc 1 0
rm "$work/bin/locked"
expect_rc 0 0
expect_host_rules

case="the worker's rules not written"
fresh
rm "$dir/qzau.rules"
echo '-a always,exit -F arch=b64 -S unlink -k op-unlink' >"$dir/conf/audit.rules"
expect_rc 1 1
grep -q 'qzau.rules: not written by the worker' <<<"$err" || fail "$case: not said: $err"
expect_rules "$host_rules
a always,exit -F arch=b64 -S unlink -k op-unlink"
expect_rc 0 0
expect_host_rules

case="no auditctl"
fresh
mkdir "$dir/tools"
for t in grep mv rm sleep; do ln -s "$(command -v "$t")" "$dir/tools/$t"; done
rc=0
(cd "$dir" && PATH="$dir/tools" "$script" 0 && PATH="$dir/tools" "$script" 1) || rc=$?
[[ $rc == 0 ]] || fail "$case: exit code $rc"
expect_host_rules

case="usage"
fresh
expect_rc 2 ''
expect_rc 2 2
echo "PASS"
