// The rule authors' tools on a real install: vrex_rules_test's verdicts in both generations, its
// statuses and explanations, and vrex_rules_inspect's listing of what the install holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compiler/compile_rules.h"
#include "support/bad_sources.h"
#include "support/process_run.h"
#include "support/temp_dir.h"

namespace {

namespace c = vrex::compiler;
using json = nlohmann::ordered_json;
using vrex::testing::ProcessRun;
using vrex::testing::TempDir;

// A mail rule for fsockopen and a later rule that looks for fsockopen's letter: FLOW_OF_3 is
// its flow test, which sees the letter upper-cased in the second generation.
std::string source(const std::string &later_flow) {
  // later_flow is spliced into the JSON text as it stands, so the caller must escape it for JSON:
  // the C++ literal "p\\\\|k\\\\|" holds p\\|k\\|, which JSON decodes to the pattern p\|k\|. Rule
  // 9 belongs to /s.php and stands in no chain.
  return R"({"functions": [{"name": "eval", "letter": "e"}, {"name": "base64_decode", "letter": "b"},
                          {"name": "fsockopen", "letter": "k"}, {"name": "proc_open", "letter": "p"}],
    "chains": [{"name": "shells", "key": 1, "always": true, "rules": [1, 2, 3]}],
    "rules": [{"id": 1, "name": "eval of decoded code", "flow": {"pattern": "e\\|b\\|"}, "functions": ["eval"]},
              {"id": 2, "name": "smtp", "flow": {"pattern": "k\\|"}, "mail": true},
              {"id": 3, "name": "shell after smtp", "flow": {"pattern": ")" + later_flow + R"("}, "functions": ["proc_open"]}],
    "whitelist": [{"script": "/w.php", "rules": [1]}],
    "script_rules": [{"script": "/s.php", "rules": [{"id": 9, "name": "any eval", "flow": {"letter": "e"}}]}]})";
}

const char *const kCases = R"({"cases": [
  {"name": "decoded eval", "function": "eval", "flow": "e|b|", "expect": 1},
  {"name": "whitelisted", "function": "eval", "flow": "e|b|", "script": "/w.php", "expect": "none"},
  {"name": "per-script rule", "function": "eval", "flow": "e|", "script": "/s.php", "expect": 9},
  {"name": "smtp then shell", "calls": [
    {"function": "fsockopen", "params": ["mx.example.net", "25"], "expect": 2},
    {"function": "proc_open", "params": ["sh"], "expect": 3}]}
]})";

// googletest builds a new fixture for each test, so each has a scratch folder of its own and the
// install name "i" can be used again.
class RulesTools : public ::testing::Test {
 protected:
  TempDir scratch;

  // Compiles src into a fresh install folder; returns its path.
  std::string install(const std::string &src, const std::string &name) {
    const c::CompileResult r = c::compile_source(src, "r.json");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // failed compile is therefore recorded, but the test goes on.
    EXPECT_TRUE(r.ok) << (r.errors.empty() ? "" : r.errors[0].text());
    const std::string dir = scratch.file(name);
    EXPECT_EQ(c::install_compiled(r.out, dir, {}), "");
    return dir;
  }
  // args is taken by value, so the program's path can be put in front without changing the
  // caller's list.
  ProcessRun rules_test(std::vector<std::string> args) {
    args.insert(args.begin(), VREX_RULES_TEST_PATH);
    return vrex::testing::run_process(args);
  }
};

TEST_F(RulesTools, CasesPassOrFailPerGenerationWithTheRuleThatMatched) {
  const std::string cases = scratch.write("cases.json", kCases);
  // The later rule written for one case of the letter passes in the first generation only; written
  // for both it passes in both.
  const std::string plain = install(source("p\\\\|k\\\\|"), "plain"), both = install(source("p\\\\|[kK]\\\\|"), "both");

  // Without -g each case runs in both generations, and one failed run is enough for status 1.
  const ProcessRun p = rules_test({plain, cases});
  EXPECT_EQ(p.status, 1) << p.out << p.err;
  EXPECT_NE(p.out.find("PASS v1 smtp then shell"), std::string::npos) << p.out;
  // In the first generation the flow at the second call is p|k|, which rule 3 matches. In the
  // second, rule 2 has turned k into K at the first call, so the flow is p|K| and no rule matches.
  // The report lists the call that went as expected too.
  EXPECT_NE(p.out.find("FAIL v2 smtp then shell (" + cases + ":5): \n    call 1 fsockopen: rule 2 \"smtp\"\n"
                       "    call 2 proc_open: expected rule 3, got none"),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("PASS v2 per-script rule (" + cases + ":4): rule 9 \"any eval\""), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("8 case runs, 1 failed"), std::string::npos) << p.out;

  // -q leaves only the summary, so the whole output can be compared.
  const ProcessRun b = rules_test({"-q", both, cases});
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_EQ(b.out, "8 case runs, 0 failed\n");
  // -g v1 cuts the runs to 4 and leaves out the one that failed above, so the same install now
  // gives status 0.
  const ProcessRun one = rules_test({"-g", "v1", "-q", plain, cases});
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_EQ(one.out, "4 case runs, 0 failed\n");
}

TEST_F(RulesTools, StatusesForBrokenCaseFilesAndMissingInstalls) {
  // The install is good, so status 2 in the table below comes from the case file.
  const std::string dir = install(source("p\\\\|k\\\\|"), "i");
  // Case files past the reader's limits: nested aliases that expand past a million values, lists
  // nested 50000 deep.
  const std::string bomb = vrex::testing::alias_bomb();
  // The text before the lists is 10 characters long and its object is level 1. The 64th bracket is
  // therefore level 65 and stands at column 74, as the table expects.
  const std::string deep = "{\"cases\": " + vrex::testing::nested_lists(50000) + "}";
  struct Case {
    const char *what;
    std::string cases;
    int status;
    std::string err;
    // The alias bomb needs the YAML reader, so its row sets a .yaml name; the other rows keep this
    // default.
    const char *name = "c.json";
  } table[] = {
      {"no expectation", R"({"cases": [{"function": "eval", "flow": "e|"}]})", 2, ":1:12: field \"expect\" is required"},
      {"unknown field", "{\"cases\": [\n  {\"function\": \"eval\", \"flw\": \"e|\", \"expect\": 1}]}", 2, ":2:24: unknown field \"flw\""},
      {"a flow in a sequence", R"([{"calls": [{"function": "eval", "flow": "e|", "expect": 1}]}])", 2, "a call of a sequence has no \"flow\""},
      {"not JSON", "{\"cases\": [", 2, ":1:11: syntax error"},
      {"alias bomb", bomb, 2, "c.yaml:7:4: more than 1000000 values once its aliases are expanded", "c.yaml"},
      {"nested 50000 deep", deep, 2, "c.json:1:74: lists and objects nest deeper than 64 levels"},
  };
  for (const auto &t : table) {
    const std::string file = scratch.write(t.name, t.cases);
    const ProcessRun r = rules_test({dir, file});
    EXPECT_EQ(r.status, t.status) << t.what;
    EXPECT_NE(r.err.find(t.err), std::string::npos) << t.what << ": " << r.err;
  }
  const std::string cases = scratch.write("cases.json", kCases);
  // Status 3 stands for an install that cannot be loaded, apart from 2 for bad input and 1 for
  // failed cases.
  const ProcessRun missing = rules_test({scratch.file("nothing-here"), cases});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("no first-generation database could be loaded"), std::string::npos) << missing.err;
  // The install and the case file are both good here; a name that fits no case is bad input as
  // well.
  const ProcessRun no_case = rules_test({dir, cases, "--explain", "no such case"});
  EXPECT_EQ(no_case.status, 2);
}

TEST_F(RulesTools, ExplainNamesTheTestThatRejectedEachRule) {
  const std::string dir = install(source("p\\\\|k\\\\|"), "i");
  const std::string cases = scratch.write("cases.json", kCases);
  const ProcessRun r = rules_test({dir, cases, "--explain", "smtp then shell"});
  // Status 0 although the second generation's verdict below is FAIL: with --explain a missed
  // expectation does not change the status.
  ASSERT_EQ(r.status, 0) << r.err;
  // First generation: the walk rule by rule, with what failed and what passed.
  EXPECT_NE(r.out.find("v1: call 2 of 2: proc_open(\"sh\")"), std::string::npos) << r.out;
  // The newest call is p and not e, so rule 1 fails at its flow pattern. The whitelist was tried
  // before that, and the function list is not reached; rule 3 below shows all three in order.
  EXPECT_NE(r.out.find("rule 1 \"eval of decoded code\": rejected by the flow pattern /e\\|b\\|/ (passed: whitelist)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("rule 3 \"shell after smtp\": MATCHES (passed: whitelist, flow pattern /p\\|k\\|/, function list)"),
            std::string::npos)
      << r.out;
  // Second generation: the marked flow, and the condition the later rule lacks.
  EXPECT_NE(r.out.find("v2: call 2 of 2: proc_open(\"sh\")"), std::string::npos) << r.out;
  // The K is the mark that rule 2 left at the first call, which is why rule 3's p\|k\| finds
  // nothing.
  EXPECT_NE(r.out.find("  flow \"p|K|\", key 112, level 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rule 2 \"smtp\": MATCHES (has: the mail heuristic holds;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verdict: none (expected rule 3: FAIL)"), std::string::npos) << r.out;

  // No chain rule matches: the per-script rules are explained as the fall-back tries them.
  const ProcessRun fallback = rules_test({dir, cases, "--explain", "per-script rule"});
  ASSERT_EQ(fallback.status, 0) << fallback.err;
  for (const char *g : {"v1", "v2"}) {
    // Searching from this generation's own heading keeps the v2 check from being met by the v1
    // text. If the heading is absent, at is npos, the search below finds nothing and the check
    // fails.
    const std::size_t at = fallback.out.find(std::string(g) + ": call 1 of 1");
    EXPECT_NE(fallback.out.find("  per-script rules of \"/s.php\"\n    rule 9 \"any eval\": MATCHES (passed: whitelist, flow letter \"e\")\n", at),
              std::string::npos)
        << g << "\n" << fallback.out;
  }

  // Explains a single call given by options, with no case file. There is no expectation, so the
  // verdict line ends without PASS or FAIL.
  const ProcessRun call = rules_test({"-g", "v1", dir, "--explain", "--function", "eval", "--flow", "e|b|", "--script", "/w.php"});
  ASSERT_EQ(call.status, 0) << call.err;
  EXPECT_NE(call.out.find("rule 1 \"eval of decoded code\": rejected by the whitelist\n"), std::string::npos) << call.out;
  EXPECT_NE(call.out.find("verdict: none\n"), std::string::npos) << call.out;
}

TEST_F(RulesTools, InspectListsBothGenerationsOfTheInstall) {
  const std::string dir = install(source("p\\\\|[kK]\\\\|"), "i");
  const ProcessRun r = vrex::testing::run_process({VREX_RULES_INSPECT_PATH, "--json", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  const json &v1 = doc.at("v1");
  EXPECT_EQ(v1.at("functions").size(), 4u);
  // An ordered_json object keeps its members in sequence and compares them that way, so the order
  // name, letter, param_flags is part of this check.
  EXPECT_EQ(v1.at("functions")[2], (json{{"name", "fsockopen"}, {"letter", "k"}, {"param_flags", "0"}}));
  const json &rules = v1.at("chains")[0].at("rules");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].at("flow"), (json{{"pattern", "e\\|b\\|"}}));
  EXPECT_EQ(rules[0].at("functions"), (json{"eval"}));
  EXPECT_EQ(rules[1].at("mail"), true);
  // The braces decide the shape: pairs that start with a string become members of an object, the
  // extra outer pair makes a list of one such object, and {1} is a list holding 1.
  EXPECT_EQ(doc.at("whitelist"), (json{{{"script", "/w.php"}, {"rules", {1}}}}));
  EXPECT_EQ(doc.at("script_rules")[0].at("script"), "/s.php");
  EXPECT_EQ(doc.at("script_rules")[0].at("rules")[0].at("id"), 9);
  // The second generation: every function's rules, the mail rule needing the heuristic's bit 11.
  std::vector<std::pair<std::string, std::vector<int>>> v2;
  // Reduces each function to its name and rule identifiers, so that one comparison covers the
  // order of the functions and the rules under each.
  for (const auto &f : doc.at("v2").at("functions")) {
    std::vector<int> ids;
    for (const auto &rule : f.at("rules")) ids.push_back(rule.at("id"));
    v2.emplace_back(f.at("name"), ids);
  }
  // Rule 2 lists no functions in the source, yet it stands under fsockopen alone, whose letter its
  // flow test needs. A function without rules is still listed, with an empty list.
  EXPECT_EQ(v2, (std::vector<std::pair<std::string, std::vector<int>>>{{"eval", {1}}, {"base64_decode", {}}, {"fsockopen", {2}}, {"proc_open", {3}}}));
  // Index 2 is fsockopen and its rule 0 is rule 2. Both ends of the search are read from the same
  // list inside doc, as std::find requires.
  EXPECT_NE(std::find(doc.at("v2").at("functions")[2].at("rules")[0].at("needs_bits").begin(),
                      doc.at("v2").at("functions")[2].at("rules")[0].at("needs_bits").end(), 11),
            doc.at("v2").at("functions")[2].at("rules")[0].at("needs_bits").end());
  bool has_v2_file = false;
  // The files may be listed in any order, so one match anywhere is enough.
  for (const auto &f : doc.at("files")) has_v2_file = has_v2_file || f.at("file") == ".rules.v2";
  EXPECT_TRUE(has_v2_file);

  const ProcessRun text = vrex::testing::run_process({VREX_RULES_INSPECT_PATH, dir});
  ASSERT_EQ(text.status, 0);
  // "every function" is how the chain's "always" is shown, and level 0 and type 0 stand for fields
  // the source does not set. The pattern is printed with doubled backslashes, unlike the /e\|b\|/
  // of the explanations.
  EXPECT_NE(text.out.find("  chain \"shells\", key 1, every function:\n    rule 1 \"eval of decoded code\" (level 0, type 0)\n"
                          "      flow: pattern \"e\\\\|b\\\\|\"\n      functions: [\"eval\"]\n"),
            std::string::npos)
      << text.out;
  // The same status 3 as the test tool gives for a folder that holds no install.
  EXPECT_EQ(vrex::testing::run_process({VREX_RULES_INSPECT_PATH, scratch.file("none")}).status, 3);
}

}  // namespace
