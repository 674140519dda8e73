// Textual path canonicalisation and the two path functions built on it; the stat wrapper.
// The exported functions are declared in <vrex/vrex.h>.
#pragma once

#include <vrex/vrex.h>

extern "C" {

// Canonicalises path without touching the file system: runs of "/" collapse, "/./" and "/../"
// segments are folded (going above the start is not an error), a trailing "/" is dropped unless it
// is the whole result. out has 4096 bytes; returns out, or NULL when the result would exceed 4095
// bytes (out then holds an unterminated prefix).
char *vrex_resolve_path(const char *path, char *out);

}  // extern "C"
