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
# refused. Each rule goes to auditctl as its own argument list; nothing of a file is evaluated.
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
next=$loaded.next
wanted=$loaded.wanted
# How long 1 waits for a worker that has not written its rules yet (its first start).
worker_wait_s=10
failed=0

say() {
  printf 'enable_audit.sh: %s\n' "$*" >&2
}

# is_rule WORDS...: whether the words are one audit rule.
is_rule() {
  case "$1" in -a | -A | -w) ;; *) return 1 ;; esac
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || return 1
    case "$2" in -*) return 1 ;; esac
    shift 2
    [ $# -eq 0 ] && return 0
    case "$1" in -S | -F | -C | -k | -p) ;; *) return 1 ;; esac
  done
}

# want FILE: adds the rules of FILE, one line each with single blanks, to the wanted list.
want() {
  file=$1
  while IFS= read -r line || [ -n "$line" ]; do
    # shellcheck disable=SC2086 # the line's words, split as auditctl splits a rules file
    set -- $line
    [ $# -eq 0 ] && continue
    case "$1" in '#'*) continue ;; esac
    if ! is_rule "$@"; then
      say "$file: not a rule line, not loaded: $line"
      failed=1
    elif ! grep -qxF -- "$*" "$wanted"; then
      printf '%s\n' "$*" >>"$wanted" || exit 1
    fi
  done <"$file"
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

# remove_loaded: deletes the loaded rules that are not wanted; those that stay are listed in next.
remove_loaded() {
  [ -f "$loaded" ] || return 0
  while IFS= read -r rule; do
    grep -qxF -- "$rule" "$wanted" && continue
    if ! remove "$rule"; then
      printf '%s\n' "$rule" >>"$next" || exit 1
      failed=1
    fi
  done <"$loaded"
}

: >"$next" || exit 1
: >"$wanted" || exit 1
if [ "$1" = 1 ]; then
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
  remove_loaded
  while IFS= read -r rule; do
    add "$rule"
    added=$?
    [ "$added" = 2 ] && failed=1
    # Listed: what was added, and what the last run added and may still be there. A rule the
    # kernel held before, without this script, is the host's own and stays the host's.
    if [ "$added" = 0 ] || grep -qxF -- "$rule" "$loaded" 2>/dev/null; then
      printf '%s\n' "$rule" >>"$next" || exit 1
    fi
  done <"$wanted"
else
  remove_loaded
fi
rm -f "$wanted"
if [ -s "$next" ]; then
  mv -f "$next" "$loaded" || exit 1
else
  rm -f "$next" "$loaded" || exit 1
fi
exit "$failed"
