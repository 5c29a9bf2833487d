#!/usr/bin/env bash
# Benchmarks: kipo against the physical baseline of the same work on the
# same data in the same run. Prints the ratios of medians.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench.py" "$@"
