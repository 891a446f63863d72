# Sourced by the tests that run the README's recipes as written.
readme=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/README.md

# readme_block FIRST_LINE: the README's fenced block that begins with the line FIRST_LINE.
readme_block() {
  awk -v first="$1" '/^```/ { if (take) exit; fence = 1; next }
    fence { fence = 0; if ($0 == first) take = 1 }
    take' "$readme"
}
