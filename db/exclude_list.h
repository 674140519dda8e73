// Exclude list: one compiled PCRE pattern over file paths, installed as
// data_dir() + "pd-combined-compiled" (the 8-bit library's saved compiled form, host byte order),
// held as a heap copy of the file and run in place. Reloaded only when the file's modification
// time grows past stat_rgx_time. The exported functions are declared in <vrex/vrex.h>.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>

namespace vrex {

inline constexpr const char *kExcludeListFile = "pd-combined-compiled";

// The loaded list (the file's bytes) and its size, or NULL / 0 when none is loaded.
const void *exclude_list_data();
std::size_t exclude_list_size();

}  // namespace vrex

extern "C" {

// 1 when the list matches the real path of a file that a parameter of the current call names
// (relative values taken against the current script's directory; a value that cannot be resolved is
// matched as its own text). 0 while the list is switched off or not loaded, or without parameters.
int vrex_check_exclude_list(void);

}  // extern "C"
