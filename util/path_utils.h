// Textual path canonicalisation and the two path functions built on it; the stat wrapper.
// The exported functions are declared in <vrex/vrex.h>.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>

namespace vrex {

// The canonical path of a file that need not exist yet, into out (4096 bytes): path, joined to base
// when it is relative, with its deepest existing ancestor resolved by realpath and the components
// after it appended once ".", empty components and ".." (which removes the component before it)
// are dropped. This is the real path a file created under that name would get. false when the
// result would exceed 4095 bytes or no ancestor resolves; *length receives the result's length.
// Allocates nothing itself (realpath's own buffers aside).
bool canonical_new_path(const char *path, const char *base, char *out, std::size_t *length);

inline constexpr std::size_t kResolveCap = 4096;  // working buffers; longer paths are cut

// value resolved against dir with vrex_translate_to_real_path into out (kResolveCap bytes); a value
// naming no existing file gets its canonical_new_path form instead. When both fail the result is
// value itself, whole. Returns the resolved text; *length gets its length.
const char *resolve_against(const char *value, const char *dir, char *out, std::size_t *length);

}  // namespace vrex

extern "C" {

// Canonicalises path without touching the file system: runs of "/" collapse, "/./" and "/../"
// segments are folded (going above the start is not an error), a trailing "/" is dropped unless it
// is the whole result. out has 4096 bytes; returns out, or NULL when the result would exceed 4095
// bytes (out then holds an unterminated prefix).
char *vrex_resolve_path(const char *path, char *out);

}  // extern "C"
