// The load report: one record per file the last load looked at (both generations, whitelists,
// per-script rules and index, exclude list, manifest, signature), in the order first seen, with
// what became of it. Fixed storage: recording never allocates (per-script rules are read at check
// time). The exported readers are declared in <vrex/vrex.h>.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>

namespace vrex::db {

// Records file (a path; cut to fit) with status VREX_LOAD_FILE_USED, _REFUSED or _ABSENT and a
// short reason ("" or NULL when used). A file already recorded keeps its place and takes the new
// status and reason: a later check of the same file (its contents after its manifest entry) has
// the last word. Records past the fixed capacity are dropped.
void load_report_add(const char *file, int status, const char *reason);
// The same for rel, a file of the held install (recorded under its full path).
void load_report_add_installed(const char *rel, int status, const char *reason);

// Called by vrex_make_global_copy as a load starts: empties the report and forgets the digest and
// the generation.
void load_report_clear();
// What the load ended with: the generation in use (0 none) and the hex SHA-256 of the loaded
// install's manifest ("" none). Both are forgotten on release.
void load_report_set_result(int generation, const char *manifest_digest_hex);

}  // namespace vrex::db
