// Per-script rules: the index that names a rules file per script (or "*" for every script) and the
// cache of rules files loaded on first use of a key (the script recognizer that the chain checks
// fall back to is engine/script_rules.h). The exported vrex_free_queue is declared in <vrex/vrex.h>.
//
// Files, in data_dir() + "scriptward.compiled.rules/": "autorules.slistdump" / "autorules.slist"
// (pointer number 0 is the index map: key -> 8-byte stem pointer) and stem + ".sruledump" /
// stem + ".srule" (pointer number 0 is the first rule_record). The mapped form is tried first.
#pragma once

#include <vrex/vrex.h>

#include <cstdint>

#include "db/model.h"

namespace vrex {

// One loaded rules file (heap, 24 bytes): its first rule, its region and the region's release
// (free() for a dump file, mmapdumpfile_free for a mapped dump).
struct script_rules_entry {
  const rule_record *entry_rules;
  void *entry_region;
  brp_region_release_fn entry_release;
};
static_assert(sizeof(script_rules_entry) == 24);

// The cache's value for a key that has no rules (also held by the lookup shortcuts).
inline constexpr std::uint64_t kNoScriptRules = ~std::uint64_t{0};

// The script-rules directory under the data directory.
inline constexpr const char *kScriptRulesSubdir = "scriptward.compiled.rules/";

// The loaded index map, or NULL when per-script rules are off.
map *script_rules_index();

// The module's reset, run by the database release: the cache (vrex_reset_script_rules), then the
// index (vrex_free_script_rules_index).
void release_script_rules();

}  // namespace vrex

extern "C" {

// Loads the index (mapped form first, file form second); without a usable index per-script rules
// are off. An index loaded before is released first.
void vrex_load_script_rules(void);

// The rules of key ("*" or a script name), loaded and cached on first use; NULL when the key has
// no rules, when no index is loaded or when source is NULL. source is the current script's
// identity (current_script_source()): while it and the current script (current_script_serial())
// stay the same, the last result for a script-name key (resp. for "*") is handed back without a
// lookup. Setting the script anew or clearing it, even through the same pointer, ends that.
// A key the index lists whose rules file cannot be read gives NULL without being cached: the file
// is read again at the next lookup that the shortcut does not answer.
const vrex::script_rules_entry *vrex_get_script_rules(const char *key, const void *source);

// The first rule that matches the call, among the current script's rules, then the rules for
// every script ("*"), each list in next_rule order; every rule tried is timed under its
// identifier. NULL when none matches or no script is current.
// Empties the cache (releasing every loaded rules file) and both shortcuts; the index stays.
void vrex_reset_script_rules(void);

// Releases the index region and clears the index (part of release_script_rules).
void vrex_free_script_rules_index(void);

}  // extern "C"
