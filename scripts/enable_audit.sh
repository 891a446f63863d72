#!/bin/sh
# enable_audit.sh 1|0: puts the agent's audit rules into the kernel (1) or takes them out again
# (0), when auditctl is present. The agent's rules are the operator's conf/audit.rules and the
# worker's own qzau.rules. The rules this script added are listed in audit_rules.loaded, and only
# those are ever deleted: the host's own rules stay as they are. The sensor runs it from its
# installation directory before each worker configuration and reports its exit status: 0 done,
# 1 a line was refused or auditctl failed (said on standard error), 2 usage.
#
# Only rule lines are loaded: -a, -A or -w with -S, -F, -C, -k and -p, each with one value. Any
# other line (-D, -e, -b, -f, -R, ...) would act on the whole audit system of the host, and is
# refused; so is a rule with the action never or on the exclude list, which silences the host's
# auditing. A listed rule is deleted whatever its action: taking one back silences nothing. Each
# rule goes to auditctl as its own argument list; nothing of a file is evaluated. A line's
# carriage return (a file edited on another system) is not part of its last word.
#
# A run may be stopped at any point (the sensor's stop reaches its whole process group, SIGKILL
# included): a rule is written down in audit_rules.pending, with the kernel's list before it,
# until its add is listed; the next run finds out from the kernel's list whether the add took
# effect, and so whether the rule is the agent's.
case "$1" in
  1 | 0) ;;
  *)
    echo "usage: enable_audit.sh 1|0" >&2
    exit 2
    ;;
esac
command -v auditctl >/dev/null 2>&1 || exit 0
set -f # words from the rules files are never globbed

loaded=audit_rules.loaded
pending=audit_rules.pending
wanted=$loaded.wanted
# How long 1 waits for a worker that has not written its rules yet (its first start).
worker_wait_s=10
failed=0
cr=$(printf '\r')

say() {
  printf 'enable_audit.sh: %s\n' "$*" >&2
}

# check WORDS...: sets why to the reason the words are not an audit rule line, or to nothing for
# one.
check() {
  why="not a rule line"
  case "$1" in -a | -A | -w) ;; *) return ;; esac
  while [ $# -gt 0 ]; do
    case "$#,$2" in 1,* | *,-*) return ;; esac
    shift 2
    case "$#,$1" in 0,* | *,-S | *,-F | *,-C | *,-k | *,-p) ;; *) return ;; esac
  done
  why=
}

# silences WORDS...: true for a rule with the action never or on the exclude list (action and list
# in either order, any case).
silences() {
  case "$1" in -a | -A) ;; *) return 1 ;; esac
  case ",$2," in *,[Nn][Ee][Vv][Ee][Rr],* | *,[Ee][Xx][Cc][Ll][Uu][Dd][Ee],*) return 0 ;; esac
  return 1
}

# want FILE: adds the rules of FILE, one line each with single blanks, to the wanted list.
want() {
  file=$1
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%"$cr"}
    # shellcheck disable=SC2086 # the line's words, split as auditctl splits a rules file
    set -- $line
    [ $# -eq 0 ] && continue
    case "$1" in '#'*) continue ;; esac
    check "$@"
    [ -z "$why" ] && silences "$@" && why="silences the host's auditing"
    if [ -n "$why" ]; then
      say "$file: $why, not loaded: $line"
      failed=1
    elif ! grep -qxF -- "$*" "$wanted"; then
      printf '%s\n' "$*" >>"$wanted" || exit 1
    fi
  done <"$file"
}

listed() {
  [ -f "$loaded" ] && grep -qxF -- "$1" "$loaded"
}

# The kernel's rules, one a line, sorted ("No rules" is none).
kernel_rules() {
  auditctl -l 2>&1 </dev/null | grep -vx 'No rules' | sort
}

# add RULE: 0 added, 1 the kernel holds the same rule already, 2 failed (said).
add() {
  # shellcheck disable=SC2086
  set -- $1
  out=$(auditctl "$@" 2>&1 </dev/null) && return 0
  case "$out" in *"Rule exists"*) return 1 ;; esac
  say "auditctl $*: $out"
  return 2
}

# add_listed RULE: adds a rule and lists it when it is the agent's. A rule the kernel held
# before, without this script, is the host's own and stays the host's.
add_listed() {
  if listed "$1"; then
    add "$1"
    [ $? = 2 ] && failed=1
    return 0
  fi
  { printf '%s\n' "$1" && kernel_rules; } >"$pending.next" && mv -f "$pending.next" "$pending" || exit 1
  add "$1"
  case $? in
    0) printf '%s\n' "$1" >>"$loaded" || exit 1 ;;
    2) failed=1 ;;
  esac
  rm -f "$pending"
}

# resolve_pending: the rule of a run that ended during its add is the agent's when the kernel's
# list is the one before the add and that rule: the add took effect. Unchanged, it did not, or
# the rule was the host's.
resolve_pending() {
  [ -f "$pending" ] || return 0
  rule=$(head -n 1 "$pending")
  tail -n +2 "$pending" >"$pending.before"
  kernel_rules >"$pending.now"
  gone=$(comm -23 "$pending.before" "$pending.now")
  new=$(comm -13 "$pending.before" "$pending.now")
  if [ -z "$gone" ] && [ -n "$new" ] && [ "$(printf '%s\n' "$new" | wc -l)" -eq 1 ]; then
    listed "$rule" || printf '%s\n' "$rule" >>"$loaded" || exit 1
  elif [ -n "$gone$new" ]; then
    say "the kernel's rules changed during an interrupted add; left as the host's: $rule"
  fi
  rm -f "$pending" "$pending.before" "$pending.now"
}

# remove RULE: deletes a rule this script added; false when it may still be there (said).
remove() {
  # shellcheck disable=SC2086
  set -- $1
  op=-d
  [ "$1" = -w ] && op=-W
  shift
  out=$(auditctl "$op" "$@" 2>&1 </dev/null) && return 0
  case "$out" in *"No rule matches"*) return 0 ;; esac
  say "auditctl $op $*: $out"
  return 1
}

# remove_loaded all|unwanted: deletes the listed rules (those not wanted); the list keeps those
# that stay. A listed rule is the agent's whatever its action (an earlier version loaded rules
# with the action never); a line that is not a rule line was not written here: it is neither
# deleted nor kept. A run stopped before the list is rewritten deletes again what it had deleted.
remove_loaded() {
  [ -f "$loaded" ] || return 0
  : >"$loaded.next" || exit 1
  while IFS= read -r rule; do
    rule=${rule%"$cr"}
    # shellcheck disable=SC2086
    check $rule
    if [ -n "$why" ]; then
      say "$loaded: $why, not deleted: $rule"
      failed=1
    elif [ "$1" = unwanted ] && grep -qxF -- "$rule" "$wanted"; then
      printf '%s\n' "$rule" >>"$loaded.next" || exit 1
    elif ! remove "$rule"; then
      printf '%s\n' "$rule" >>"$loaded.next" || exit 1
      failed=1
    fi
  done <"$loaded"
  if [ -s "$loaded.next" ]; then
    mv -f "$loaded.next" "$loaded" || exit 1
  else
    rm -f "$loaded.next" "$loaded" || exit 1
  fi
}

resolve_pending
if [ "$1" = 1 ]; then
  : >"$wanted" || exit 1
  [ -f conf/audit.rules ] && want conf/audit.rules
  # The worker writes its rules as it starts, a second before the sensor runs this script for its
  # first configuration, and the file stays; only the first start of a new installation may not
  # have come that far yet.
  waited=0
  while [ ! -f qzau.rules ] && [ "$waited" -lt "$worker_wait_s" ]; do
    sleep 1
    waited=$((waited + 1))
  done
  if [ -f qzau.rules ]; then
    want qzau.rules
  else
    say "qzau.rules: not written by the worker within ${worker_wait_s}s, its rules are not loaded"
    failed=1
  fi
  remove_loaded unwanted
  while IFS= read -r rule; do
    add_listed "$rule"
  done <"$wanted"
  rm -f "$wanted"
else
  remove_loaded all
fi
exit "$failed"
