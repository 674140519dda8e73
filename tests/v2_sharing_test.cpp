// The compiler's second-generation file stores what its functions have in common once: a rule
// checked for every function is one record referenced from each function's rule list, and its
// conditions take the same bits in every function.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/compile_rules.h"
#include "db/pd_database.h"
#include "util/bytes.h"

namespace {

namespace c = vrex::compiler;

// Rule identifier -> the offsets of its records, over every function's rule list.
std::map<std::uint32_t, std::set<std::uint64_t>> records_by_rule(const std::string &file, std::size_t *functions) {
  std::map<std::uint32_t, std::set<std::uint64_t>> out;
  const auto *b = reinterpret_cast<const unsigned char *>(file.data());
  *functions = 0;
  for (std::uint64_t slot = vrex::kPdHeaderFunctionTable;; slot += 8) {
    const std::uint64_t f = vrex::load_u64(b, slot);
    if (vrex::pd_is_null(f)) break;
    ++*functions;
    std::uint64_t at = f + vrex::kPdFunctionLists;
    while (!vrex::pd_is_null(vrex::load_u64(b, at))) at += 8;  // the suppressions
    for (at += 8; !vrex::pd_is_null(vrex::load_u64(b, at)); at += 8) {
      const std::uint64_t r = vrex::load_u64(b, at);
      out[vrex::load_u32(b, r + vrex::kPdRuleId)].insert(r);
    }
  }
  return out;
}

TEST(RulesCompileV2, RulesOfEveryFunctionAreOneRecord) {
  const std::string source = R"({
    "functions": [{"name": "eval", "letter": "e"}, {"name": "system", "letter": "s"},
                  {"name": "fopen", "letter": "o"}, {"name": "include", "letter": "i"}],
    "chains": [{"name": "all", "key": 1, "always": true, "rules": [1, 2, 3, 4]},
               {"name": "files", "key": 2, "rules": [3]}],
    "rules": [
      {"id": 1, "name": "decoded", "flow": {"pattern": "e\\|b\\|"}, "param": {"pattern": "(?i)passthru"}},
      {"id": 2, "name": "only system", "flow": {"prefix": "s|"}, "param0": {"prefix": "/bin/"},
       "functions": ["system"]},
      {"id": 3, "name": "two chains", "flow": {"letter": "o"}, "script": {"suffix": ".inc"}},
      {"id": 4, "name": "decoded", "flow": {"pattern": "i\\|"}, "param": {"pattern": "(?i)passthru"},
       "functions": ["fopen", "include"]}
    ]})";
  const c::CompileResult r = c::compile_source(source, "sharing.json");
  for (const auto &d : r.errors) ADD_FAILURE() << d.text();
  ASSERT_TRUE(r.ok);
  std::size_t functions = 0;
  const auto records = records_by_rule(r.out.v2, &functions);
  ASSERT_EQ(functions, 4u);
  EXPECT_EQ(records.at(1).size(), 1u) << "one record for the four functions";
  EXPECT_EQ(records.at(2).size(), 1u);
  EXPECT_EQ(records.at(3).size(), 2u) << "one record per chain the rule is linked from";
  // Rule 4's parameter condition is rule 1's, and its flow condition is the first of their own in
  // both of its functions: the same bits in both, one record.
  EXPECT_EQ(records.at(4).size(), 1u);
  const auto *b = reinterpret_cast<const unsigned char *>(r.out.v2.data());
  EXPECT_EQ(vrex::load_u64(b, *records.at(4).begin() + vrex::kPdRuleName),
            vrex::load_u64(b, *records.at(1).begin() + vrex::kPdRuleName))
      << "names are stored once";
}

}  // namespace
