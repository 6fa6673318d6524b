#!/usr/bin/env bash
# Builds the runtime, the three extensions and the test-only _nrt_selftest
# for each interpreter we target (warnings in our sources are errors), then
# runs tests/runtime_selftest/selftest_runtime.py under that interpreter:
# with pytest where it imports, else as a plain script.
#   3.11: Debian's /usr/bin/python3
#   3.12, 3.13: the newest /root/.pyenv/versions/3.1X.*/bin/python3.1X
# Each goes into build/interp-3.X; a missing interpreter is skipped.
# NORLET_PYENV_VERSIONS names another folder of pyenv versions.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
versions="${NORLET_PYENV_VERSIONS:-/root/.pyenv/versions}"
selftest="$root/tests/runtime_selftest/selftest_runtime.py"
failed=()
ran=0

find_interpreter() {
    local minor="$1"
    if [ "$minor" = 3.11 ]; then
        [ -x /usr/bin/python3 ] && echo /usr/bin/python3
        return
    fi
    ls -d "$versions/$minor".*/bin/python"$minor" 2>/dev/null | sort -V | tail -n 1
}

for minor in 3.11 3.12 3.13; do
    py="$(find_interpreter "$minor")"
    if [ -z "$py" ] || [ "$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" != "$minor" ]; then
        echo "python$minor not found; skipped"
        continue
    fi
    build="$root/build/interp-$minor"
    # A build dir configured for another interpreter starts afresh.
    if [ -f "$build/.interpreter" ] && [ "$(cat "$build/.interpreter")" != "$py" ]; then rm -rf "$build"; fi
    mkdir -p "$build" && echo "$py" >"$build/.interpreter"
    echo "== $py ($("$py" -c 'import sys; print(sys.version.split()[0])')) into build/interp-$minor"
    if ! cmake -S "$root" -B "$build" -DPython3_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=Release \
            -DNORLET_SELFTEST=ON -DNORLET_WERROR=ON >"$build/configure.log" 2>&1; then
        cat "$build/configure.log"
        failed+=("$minor: configure")
        continue
    fi
    if ! cmake --build "$build" --parallel "$(nproc)" >"$build/build.log" 2>&1; then
        grep -E 'error|warning' "$build/build.log" | head -n 40
        failed+=("$minor: build")
        continue
    fi
    ran=$((ran + 1))
    export PYTHONPATH="$build/selftest"
    if "$py" -m pytest --version >/dev/null 2>&1; then
        (cd "$root/tests/runtime_selftest" && "$py" -m pytest -q -p no:cacheprovider "$selftest") || failed+=("$minor: selftest")
    else
        echo "(no pytest for python$minor: the file's own runner)"
        "$py" "$selftest" || failed+=("$minor: selftest")
    fi
    unset PYTHONPATH
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "failed: ${failed[*]}"
    exit 1
fi
[ "$ran" -gt 0 ] || { echo "no interpreter found"; exit 1; }
echo "all interpreters passed ($ran)"
