# Sourced by the tests that run the README's recipes and the examples as an operator would.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/background.sh"
readme=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/README.md

# private_run TEST SCRIPT ARGS...: without root, says that TEST is skipped and exits with 77;
# otherwise runs SCRIPT again, once, in a mount namespace of its own.
private_run() {
  local test=$1
  shift
  if [[ $(id -u) != 0 ]]; then
    echo "$test: skipped: needs root (namespaces)"
    exit 77
  fi
  if [[ -z ${QRV_TEST_PRIVATE:-} ]]; then
    exec env QRV_TEST_PRIVATE=1 unshare --mount --propagation private bash "$@"
  fi
}

# readme_block FIRST_LINE: the README's fenced block that begins with the line FIRST_LINE.
readme_block() {
  awk -v first="$1" '/^```/ { if (take) exit; fence = 1; next }
    fence { fence = 0; if ($0 == first) take = 1 }
    take' "$readme"
}
