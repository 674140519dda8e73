// Loading and release of the installed rules database: the second-generation file when it opens,
// else the newest first-generation dump (its mapped twin, or the dump file restored under a shared
// lock on ".vrex-lock"), with the rules whitelist and the per-script rules index.
// The exported functions are declared in <vrex/vrex.h>.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>

#include "db/model.h"

namespace vrex {

// Load codes of vrex_make_global_copy (the public VREX_LOAD_* values).
inline constexpr int kLoadOk = VREX_LOAD_OK;
inline constexpr int kLoadExplicitNoLockFile = VREX_LOAD_NO_LOCK_FILE;  // explicit dump path, lock file not opened
inline constexpr int kLoadNotRestored = VREX_LOAD_NOT_RESTORED;         // nothing could be restored
inline constexpr int kLoadNoRoot = VREX_LOAD_NO_ROOT;                   // the region has no pointer number 0
inline constexpr int kLoadExplicitNoLock = VREX_LOAD_LOCK_NOT_TAKEN;    // explicit dump path, lock not taken

// The restored region of the current first-generation database and the function that releases
// it (free() for a dump file, mmapdumpfile_free for a mapped dump); NULL while none is held.
void *rules_region();
brp_region_release_fn rules_region_release();

// The all-zero root made current while the second-generation database is in use; only its
// whitelist slot is ever filled.
rules_root *empty_root();

// Converts the stored patterns of root that are kept in the compiling machine's byte order:
// every param_pattern, every rule's flow pattern, its regular-expression parameter tests and the
// items of its false-positive lists, then the items of the global false-positive lists. Script
// patterns and per-script rules are used as stored. Conversion results are not checked.
void convert_patterns_to_host_byte_order(const rules_root *root);

}  // namespace vrex
