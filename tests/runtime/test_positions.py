"""Bodies reach their arguments and closure values by positions that
nrt::position finds by name at compile time in the one list that declares
them: the build itself refuses a name the list lacks or holds twice, and a
position follows its row wherever the row stands. Compiled here against the
runtime's header, which needs nothing but the C++ standard library."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
COMPILER = shutil.which("g++") or shutil.which("c++")

PRELUDE = """
#include "runtime/positions.hpp"
#include <cstddef>
struct Param { const char *name; int kind; };
constexpr Param kInitParams[] = {{"self", 0}, {"split_sections", 1}, {"dim", 2}};
constexpr const char *kHookClosure[] = {"name", "stats", "config"};
"""


def compile_snippet(body):
    assert COMPILER, "a C++ compiler (Debian's g++) builds the extensions and this test"
    done = subprocess.run([COMPILER, "-std=c++17", "-fsyntax-only", "-I", os.path.join(ROOT, "src"), "-x", "c++", "-"],
                          input=PRELUDE + body, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr


def test_positions_follow_the_rows_by_name():
    returncode, stderr = compile_snippet("""
constexpr std::size_t kDim = nrt::position(kInitParams, "dim");
static_assert(kDim == 2, "dim's row");
static_assert(nrt::position(kInitParams, "self") == 0, "self's row");
static_assert(nrt::position(kHookClosure, "config") == 2, "a list of names");
// The same rows in another order: each name's position moves with its row.
constexpr Param kReordered[] = {{"dim", 2}, {"self", 0}, {"split_sections", 1}};
static_assert(nrt::position(kReordered, "dim") == 0 && nrt::position(kReordered, "split_sections") == 2, "");
// A joined list keeps the first list's rows first.
constexpr Param kOptions[] = {{"spiking", 3}, {"spike_mode", 4}};
constexpr auto kJoined = nrt::join(kInitParams, kOptions);
static_assert(kJoined.size() == 5 && nrt::position(kJoined, "spike_mode") == 4, "");
static_assert(nrt::position(kJoined, "dim") == 2, "");
""")
    assert returncode == 0, stderr


@pytest.mark.parametrize("body, message", [
    ('constexpr std::size_t kDim = nrt::position(kInitParams, "dims");', "the list has no entry of this name"),
    ('constexpr std::size_t kStats = nrt::position(kHookClosure, "stat");', "the list has no entry of this name"),
    ('constexpr Param kTwice[] = {{"self", 0}, {"x", 1}, {"x", 2}};\n'
     'constexpr std::size_t kX = nrt::position(kTwice, "x");', "the list has two entries of this name"),
])
def test_a_name_the_list_does_not_hold_once_stops_the_build(body, message):
    returncode, stderr = compile_snippet(body)
    assert returncode != 0
    assert message in stderr, stderr
