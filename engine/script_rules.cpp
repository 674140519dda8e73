// The script recognizer: the per-script rules of the current script, then those for every script.
#include "engine/script_rules.h"

#include <cstdint>

#include "context/counters.h"
#include "context/script.h"
#include "engine/rule_matcher.h"

using namespace vrex;

// Runs the matcher over up to two linked rule lists and returns the first rule that matches, or
// NULL; each rule tried is timed, the matching one included. A failing rule may still upper-case
// flow's first byte, and later rules then see that change.
extern "C" const rule_record *vrex_script_default_recognizer(const char *function, char *flow,
                                                            std::uint64_t flow_length) {
  // A key without an entry is skipped, so a script with no rules of its own still gets the "*"
  // list.
  const char *const keys[2] = {current_script_name(), "*"};
  for (const char *key : keys) {
    const script_rules_entry *e = vrex_get_script_rules(key, current_script_source());
    if (e == nullptr) continue;
    for (const rule_record *rule = e->entry_rules; rule != nullptr; rule = next_rule(rule)) {
      std::uint64_t start = 0;
      vrex_counter_saver_savetimer(&start);
      const int matched = vrex_default_recognizer_rule_match(rule, flow, flow_length, function);
      vrex_counter_saver_add_rule(rule_id32(rule), start);
      if (matched != 0) return rule;
    }
  }
  return nullptr;
}
