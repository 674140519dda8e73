// Soundness of a restored first-generation rules region, checked once at load.
//
// The checks read the model in place, pointer by pointer, on every hooked call. A damaged or
// crafted file whose checksum is valid can still hold pointers that were never relocated, records
// that run past the region's end, strings without a terminator or lists that loop. These functions
// walk exactly what the engine follows and refuse such a region, so that nothing later reads
// outside it or loops for ever. They only read the region and allocate nothing.
//
// Rules of the walk: a followed pointer is NULL where the engine accepts NULL, or lies inside
// [region_start, region_start + region_bytes) with the bytes read through it (a record, a stated
// length, or a string up to its NUL) inside too. A field is checked under the same condition under
// which the engine reads it, so unused fields are never held against a file. A list is a cycle
// when it holds more records than the region could hold side by side.
#pragma once

#include <cstddef>

#include "db/model.h"

namespace vrex {

// Bytes of a region returned by brp_restore_mmap_dump: the data size recorded in the mapped
// header 32 bytes before it, or 0 when that header is not the mapped-dump header.
std::size_t mapped_region_bytes(const void *region);

// Bytes of the region image of the dump file at path (its header's region size), or 0 when the
// file cannot be read or is no dump file. Read again after brp_restore_dump, which allocated the
// region with exactly that size.
std::size_t dump_file_region_bytes(const char *path);

// The region header and pointer number 0 of the pointer table lie inside region_bytes, and the
// header's own region size is region_bytes. brp_get_pointer_with_number(region, 0) is then safe.
bool region_table_is_sound(const void *region, std::size_t region_bytes);

// A database root (pointer number 0 of a ".rules"/".rulesdump" region) and everything the checks,
// the printers, the parameter check and the loader's byte-order conversion reach from it.
bool model_is_sound(const void *region_start, std::size_t region_bytes, const rules_root *root);

// A per-script rules list (pointer number 0 of a ".srule"/".sruledump" region) along next_rule.
bool script_rules_are_sound(const void *region_start, std::size_t region_bytes, const rule_record *first);

// The script-rules index map (pointer number 0 of an "autorules.slist"/".slistdump" region) with
// its stem strings.
bool script_index_is_sound(const void *region_start, std::size_t region_bytes, const map *index);

}  // namespace vrex
