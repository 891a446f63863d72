#!/bin/sh
# enable_audit.sh 1|0: loads the audit rules in conf/audit.rules (1) or deletes all rules (0), when
# auditctl is present. The sensor runs it from its installation directory before each worker
# configuration and reports its exit status.
case "$1" in
  1 | 0) ;;
  *)
    echo "usage: enable_audit.sh 1|0" >&2
    exit 2
    ;;
esac
command -v auditctl >/dev/null 2>&1 || exit 0
if [ "$1" = 1 ]; then
  [ -f conf/audit.rules ] || exit 0
  exec auditctl -R conf/audit.rules
fi
exec auditctl -D
