// Small databases that the tests running the installed tool share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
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

// A second-generation file with a function (fopen: flow and parameter scans), a suppression, a
// rule (5000, on a confirmed "e|" in the flow), a confirmation and an exclude image; the images
// come at the end of the file.
inline PdFile sample_pd(std::int32_t signature) {
  PdDatabase db;
  db.signature = signature;
  db.first_confirmed_id = 10;
  db.initial_bits = {3};
  db.confirms = {PdConfirm{5, "e\\|", 0, {}}};
  db.chains = {{0, 1}};
  db.exclude = PdHsDatabase{{{"/tmp/", 1, 0}}};
  PdFunction f;
  f.name = "fopen";
  f.letter = 'f';
  f.flags = 0x4 | 0x8;
  f.flow = PdHsDatabase{{{"e\\|", 10, 0}, {"k\\|", 2, 0}}};
  f.parameters = PdHsDatabase{{{"passwd", 4, 0}}};
  f.suppressions = {{2, {4}}};
  f.rules = {{5000, 0, 0, 0, "pd rule", {5}}};
  db.functions = {f};
  return build_pd_database(db);
}

}  // namespace vrex::testing
