#!/usr/bin/env bash
# Development build without installing: builds the extensions into
# BUILD_DIR/pkg/norlet/bridge next to links to the Python sources, so that
#   PYTHONPATH=BUILD_DIR/pkg /usr/bin/python3 -m pytest tests/...
# runs against this checkout. Each developer can use a build dir of their own.
# Further arguments go to cmake, e.g. -DNORLET_SANITIZE=ON.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(mkdir -p "${1:-$root/build/dev}" && cd "${1:-$root/build/dev}" && pwd)"
shift || true
pkg="$build/pkg"
cmake -S "$root" -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DNORLET_OUTPUT_DIR="$pkg/norlet/bridge" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
# A failed build stops the script (pipefail); only grep finding nothing is fine.
cmake --build "$build" --parallel "$(nproc)" -- --no-print-directory | { grep -Ev '^\[|^Consolidate|^Built target' || true; }
# Mirror the Python sources as links, beside the built modules.
(cd "$root" && find norlet -name '*.py') | while read -r file; do
  mkdir -p "$pkg/$(dirname "$file")"
  ln -sf "$root/$file" "$pkg/$file"
done
test -f "$pkg/norlet/bridge/graph_import"*.so
echo "built into $pkg"
