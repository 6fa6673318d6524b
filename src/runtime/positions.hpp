// Positions in a list written once (a function's parameters, a closure's
// values), found by name at compile time. A body binds each position it
// reads to a constexpr constant:
//     constexpr size_t kDim = nrt::position(kInitParams, "dim");
// so that a name the list lacks, or holds twice, stops the build, and
// reordering the list moves every position with it.
#pragma once

#include <array>
#include <cstddef>

namespace nrt {

namespace detail {

constexpr bool same_text(const char *a, const char *b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// An entry's name: the entry itself in a list of names, else its `name`.
constexpr const char *entry_name(const char *name) { return name; }
template <class Entry>
constexpr const char *entry_name(const Entry &entry) {
    return entry.name;
}

}  // namespace detail

// The position of `name` in `list`, a C array or std::array of names or of
// entries with a `name`. In a constant expression a missing or doubled name
// is a compile error at one of the throws.
template <class List>
constexpr size_t position(const List &list, const char *name) {
    size_t found = 0, matches = 0, index = 0;
    for (const auto &entry : list) {
        if (detail::same_text(detail::entry_name(entry), name)) {
            found = index;
            ++matches;
        }
        ++index;
    }
    if (matches == 0) throw "the list has no entry of this name";
    if (matches > 1) throw "the list has two entries of this name";
    return found;
}

// The entries of `first`, then those of `second`, as one list.
template <class Entry, size_t N, size_t M>
constexpr std::array<Entry, N + M> join(const Entry (&first)[N], const Entry (&second)[M]) {
    std::array<Entry, N + M> joined{};
    for (size_t i = 0; i < N; ++i) joined[i] = first[i];
    for (size_t i = 0; i < M; ++i) joined[N + i] = second[i];
    return joined;
}

}  // namespace nrt
