// The compiler's second-generation file stores what its functions have in common once: a rule
// checked for every function is one record referenced from each function's rule list, and its
// conditions take the same bits in every function; functions share their scan databases and still
// get only their own rules' verdicts; flow patterns are scanned in a relaxed form that matches a
// superset of what they match.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <pcre.h>

#include <vrex/vrex.h>

#include "compiler/compile_rules.h"
#include "compiler/source_model.h"
#include "db/pd_database.h"
#include "support/temp_dir.h"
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

// The function record of the mapped database with that name.
const pd_function *mapped_function(const std::string &name) {
  const unsigned char *base = vrex::pd_map();
  for (std::size_t i = 0;; ++i) {
    const std::uint64_t entry = vrex::pd_header_function_entry(base, i);
    if (vrex::pd_is_null(entry)) return nullptr;
    if (name == vrex::pd_function_name(vrex::pd_at(entry))) return reinterpret_cast<const pd_function *>(vrex::pd_at(entry));
  }
}

TEST(RulesCompileV2, FunctionsShareTheirScanDatabasesAndGetOnlyTheirOwnVerdicts) {
  const std::string source = R"({
    "functions": [{"name": "eval", "letter": "e"}, {"name": "system", "letter": "s"},
                  {"name": "fopen", "letter": "o"}],
    "chains": [{"name": "all", "key": 1, "always": true, "rules": [1, 2, 3, 4]}],
    "rules": [
      {"id": 1, "flow": {"pattern": "e\\|(?:[^|]\\|){0,2}b\\|"}, "param": {"pattern": "passthru"}, "functions": ["eval"]},
      {"id": 2, "flow": {"pattern": "s\\|(?:[^|]\\|){0,3}b\\|"}, "param": {"pattern": "/bin/sh"}, "functions": ["system"]},
      {"id": 3, "flow": {"letter": "o"}, "script": {"suffix": ".inc"}},
      {"id": 4, "flow": {"prefix": "o|"}, "param": {"pattern": "passthru"}, "functions": ["fopen"]}
    ]})";
  const c::CompileResult r = c::compile_source(source, "shared.json");
  for (const auto &d : r.errors) ADD_FAILURE() << d.text();
  ASSERT_TRUE(r.ok);
  vrex::testing::TempDir dir;
  const std::string path = dir.write(".rules.v2", r.out.v2);
  vrex_pd_set_v2_database_paths(path.c_str(), path.c_str());
  ASSERT_EQ(vrex_pd_database_init(), 1);
  const pd_function *eval = mapped_function("eval"), *system = mapped_function("system"), *fopen = mapped_function("fopen");
  ASSERT_TRUE(eval != nullptr && system != nullptr && fopen != nullptr);
  auto record = [](const pd_function *f) { return reinterpret_cast<const unsigned char *>(f); };
  EXPECT_EQ(vrex::pd_function_flow_database_offset(record(eval)), vrex::pd_function_flow_database_offset(record(system)))
      << "one flow database for the functions";
  EXPECT_EQ(vrex::pd_function_parameters_database_offset(record(eval)),
            vrex::pd_function_parameters_database_offset(record(fopen)));

  struct Case {
    const pd_function *function;
    const char *flow;
    const char *param;
    std::int32_t id;  // 0: no match
  } cases[] = {
      {eval, "e|x|b|", "passthru", 1},
      {system, "e|x|b|", "passthru", 0},  // eval's patterns hit in the shared database, its rule is not system's
      {system, "s|b|", "/bin/sh -c id", 2},
      {eval, "e|b|", "/bin/sh", 0},       // system's parameter pattern hits, eval's rule needs its own
      {eval, "s|b|", "passthru", 0},
      {fopen, "o|", "passthru", 4},
      {eval, "e|x|y|z|b|", "passthru", 0},  // the relaxed scanner pattern hits, the gap of 3 is refused
      {system, "s|x|y|z|b|", "/bin/sh", 2},
  };
  for (const Case &tc : cases) {
    vrex_free_func_params_new();
    ASSERT_EQ(vrex_add_func_param_new(tc.param, std::strlen(tc.param)), 0);
    std::string flow = tc.flow;
    check_result result;
    vrex_pd_database_check(&result, tc.function, flow.data(), flow.size(), 0, 0, 1);
    EXPECT_EQ(result.result == 1 ? result.chain_id : 0, tc.id)
        << vrex::pd_function_name(record(tc.function)) << " " << tc.flow << " " << tc.param;
  }
  vrex_free_func_params_new();
  vrex_pd_database_deinit();
  vrex::pd_use_default_database_paths();
}

TEST(RulesCompileV2, RelaxedScannerPatternsDropOnlyUpperBounds) {
  struct Case {
    const char *regex, *relaxed;  // "" when left as it is
  } cases[] = {
      {"e\\|(?:[^|]\\|){0,6}b\\|", "e\\|(?:[^|]\\|){0,}b\\|"},
      {"a{3}b{2,5}c{1,}", "a{3,}b{2,}c{1,}"},
      {"a{2,}b", ""},                       // nothing bounded
      {"\\{1,2\\}x", ""},                   // escaped braces are text
      {"\\x{41}{2}(a)\\g{1}", "\\x{41}{2,}(a)\\g{1}"},  // an escape's own braces are kept
      {"[{]{1,2}", "[{]{1,}"},              // a brace in a class is text, the one after it counts
      {"[]{1,2}]x", ""},                    // a leading "]" is a member: the braces lie in the class
      {"x{,3}", ""},                        // no lower bound: PCRE reads it as text
      {"[[:alpha:]{1,2}x]y{2}", "[[:alpha:]{1,2}x]y{2,}"},  // a POSIX class does not end the class
      {"(?>a{1,3})b", ""},                  // atomic: the relaxed form could match less
      {"a{1,3}+b", ""},                     // possessive
      {"(?!a{1,2}b)c", ""},                 // negative assertion
      {"(?<=a{2})b", ""},                   // backward assertion
      {"(?x)#[\n[]a{1,2}]b{1,2}", ""},      // a comment's bracket would hide "]b{1,2}" in a class
  };
  for (const Case &tc : cases) EXPECT_EQ(vrex::compiler::stages::relaxed_repeats(tc.regex), tc.relaxed) << tc.regex;
  // What a pattern matches its relaxed form matches too.
  auto finds = [](const std::string &re, const std::string &subject) {
    const char *error = nullptr;
    int offset = 0;
    pcre *code = pcre_compile(re.c_str(), PCRE_ANCHORED, &error, &offset, nullptr);
    EXPECT_NE(code, nullptr) << re;
    int ov[30];
    const bool hit = code != nullptr && pcre_exec(code, nullptr, subject.data(), static_cast<int>(subject.size()), 0, 0, ov, 30) > 0;
    pcre_free(code);
    return hit;
  };
  const std::string re = "e\\|(?:[^|]\\|){1,2}[bd]\\|x{2}", relaxed = vrex::compiler::stages::relaxed_repeats(re);
  for (const char *subject : {"e|a|b|xx", "e|a|c|d|xxx", "e|b|xx", "e|a|c|f|b|xx", "e|a|b|x"})
    if (finds(re, subject)) {
      EXPECT_TRUE(finds(relaxed, subject)) << subject;
    }
  EXPECT_TRUE(finds(relaxed, "e|a|c|f|b|xx")) << "the relaxed form also takes longer gaps";
  EXPECT_FALSE(finds(re, "e|a|c|f|b|xx"));
}

}  // namespace
