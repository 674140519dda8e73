// The facts of the call under check that the rules' filters name (db/rule_filter.h), worked out once
// per check over the indexed model from the parameter table, the script name and the function name.
#pragma once

#include <cstdint>

#include "db/chain_index.h"

namespace vrex {

struct call_facts {
  std::uint64_t bits[(kFactCount + 63) / 64];
  std::uint64_t function;  // the function's bit of rule_filter::functions

  bool has(std::uint16_t fact) const { return ((bits[fact >> 6] >> (fact & 63)) & 1) != 0; }
  // Whether a rule with filter f can match the call: false only when it lacks something f needs.
  bool admit(const rule_filter &f) const {
    return (f.functions & function) != 0 && has(f.facts[0]) && has(f.facts[1]) && has(f.facts[2]) && has(f.facts[3]);
  }
};

// Fills *facts for the current parameters, script name and function (may be NULL). No allocation.
void gather_call_facts(const chain_index *index, const char *function, call_facts *facts);

}  // namespace vrex
