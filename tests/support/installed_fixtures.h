// Small databases that the tests running the installed tool share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/rules_builder.h"

namespace vrex::testing {

// A rule named "rule <id>" that matches every flow whose newest call is "e".
inline rulesdb::Rule e_rule(std::uint64_t id) {
  rulesdb::Rule r;
  r.rule_id = id;
  r.rule_name = "rule " + std::to_string(id);
  r.flow_pattern = rulesdb::compiled("e\\|");
  return r;
}

// The rules, in order, in one chain that every check walks (key 3, "always").
inline rulesdb::Database chained(const std::vector<rulesdb::Rule> &rules) {
  rulesdb::Database db;
  rulesdb::Chain chain;
  chain.chain_key = 3;
  chain.chain_name = "always";
  chain.check_always = 1;
  for (const rulesdb::Rule &r : rules) chain.rules.push_back(db.add_rule(r));
  db.chains.push_back(chain);
  return db;
}

}  // namespace vrex::testing
