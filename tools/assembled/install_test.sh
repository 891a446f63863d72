#!/usr/bin/env bash
# install_test.sh BUILD_DIR: the standard installation of the agent runs with the build tree out
# of reach: no program or library of it names the build tree in its search path, every library
# resolves inside the installation or the system, and each program starts from there (as root,
# with the build tree hidden under an empty mount).
set -euo pipefail
build=$(cd "$1" && pwd)
prefix=$(mktemp -d /tmp/qrv-install-test.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# in_build TEXT: true when a path in TEXT is the build tree or below it (a path that merely begins
# with the same letters, such as the prefix when the tree is /tmp/q, is not).
in_build() {
  local -a words
  IFS=$' \t\n' read -d '' -ra words <<<"${1//[][():=>]/ }" || true
  local w
  for w in "${words[@]}"; do
    [[ $w == "$build" || $w == "$build"/* ]] && return 0
  done
  return 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
programs=(qrv-engine qrv-sensor qrv-worker qrv-enforcer)
for f in "${programs[@]}" enable_audit.sh; do
  [[ -x $prefix/$f ]] || fail "$f is not installed"
done
for f in "${programs[@]/#/$prefix/}" "$prefix"/lib/*.so; do
  paths=$(readelf -d "$f" | grep -E 'RPATH|RUNPATH' || true)
  if in_build "$paths"; then fail "$f searches the build tree: $paths"; fi
  libs=$(ldd "$f")
  if grep -q 'not found' <<<"$libs"; then fail "$f: $(grep 'not found' <<<"$libs")"; fi
  if in_build "$libs"; then fail "$f loads from the build tree: $libs"; fi
done
# The programs that use the schemas find them in the installation.
for f in qrv-worker qrv-enforcer; do
  libs=$(ldd "$prefix/$f")
  grep -qF "$prefix/lib/" <<<"$libs" || fail "$f does not load its libraries from $prefix/lib"
done

# Each program answers its version or usage option from the installation. Outputs are taken
# whole before they are searched: under pipefail, `program | grep -q` fails when grep, done at its
# first match, leaves the program writing into a closed pipe.
check_start() {
  grep -q 'qrv-sensor: version' <<<"$("$prefix/qrv-sensor" -v)" || fail "qrv-sensor -v"
  "$prefix/qrv-worker" --sensorid install-test --version >/dev/null || fail "qrv-worker --version"
  grep -qi version <<<"$("$prefix/qrv-enforcer" --version 2>&1)" || fail "qrv-enforcer --version"
  grep -qi usage <<<"$("$prefix/qrv-engine" 2>&1)" || fail "qrv-engine without a program"
}
if [[ $(id -u) == 0 ]]; then
  export -f check_start fail
  export prefix
  unshare --mount --propagation private bash -c "mount -t tmpfs tmpfs '$build' && check_start"
else
  echo "not root: the programs start with the build tree in place"
  check_start
fi
echo "PASS"
