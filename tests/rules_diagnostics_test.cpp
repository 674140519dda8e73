// Compiler diagnostics over broken sources, JSON and YAML: each problem is stated once, at the line
// and column where it stands, as an error (nothing compiled) or a warning (compiled, but a rule
// never fires or the two generations can decide it differently).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compile_rules.h"
#include "compiler/source_reader.h"
#include "support/bad_sources.h"

namespace {

namespace c = vrex::compiler;

// One source and the full diagnostics it must give. Both lists are compared whole, so an extra,
// missing or reordered diagnostic fails the case as surely as wrong wording. An empty errors list
// also means that the source must compile, whatever warnings it has. The rows are filled by
// position, so the order of the fields matters.
struct Case {
  const char *what;
  const char *file;  // its name decides JSON or YAML
  const char *text;
  std::vector<std::string> errors;    // every error, whole, in order
  std::vector<std::string> warnings;  // every warning, whole, in order
};

// The head every JSON case shares (lines 1 to 4): three functions and a chain of rule 1, or of rules 1 and 2.
#define FUNCTIONS                                                                                  \
  "{\n"                                                                                            \
  "  \"functions\": [{\"name\": \"eval\", \"letter\": \"e\"}, {\"name\": \"fsockopen\", \"letter\": \"k\"},\n" \
  "                {\"name\": \"proc_open\", \"letter\": \"p\"}],\n"
#define HEAD FUNCTIONS "  \"chains\": [{\"name\": \"c\", \"key\": 1, \"always\": true, \"rules\": [1]}],\n"
// The order in the list matters: rule 1 is tried before rule 2, so rule 2's flow test can see a
// mark that rule 1 leaves. The cases about marks depend on it.
#define HEAD2 FUNCTIONS "  \"chains\": [{\"name\": \"c\", \"key\": 1, \"always\": true, \"rules\": [1, 2]}],\n"

// Turns each diagnostic into its printed form, file:line:column: severity: message, in the order
// given. Comparing these strings checks place, severity and wording in one step, and a failure
// prints readable text.
std::vector<std::string> texts(const std::vector<c::Diagnostic> &ds) {
  std::vector<std::string> out;
  for (const auto &d : ds) out.push_back(d.text());
  return out;
}

// The rows about upper-case letters turn on walk order. With chain rules [1, 2], rule 1 matches a
// newest call of eval and turns its e into E, so rule 2's prefix E| can match and nothing is
// reported. With [2, 1], rule 2 is tried while the letter is still e, and is warned about. The
// mark also reaches a chain walked later, but stays tied to its function: E then means eval, so a
// rule limited to fsockopen still never fires.
TEST(RulesDiagnostics, BrokenSourcesAreReportedOnceWhereTheProblemStands) {
  const Case cases[] = {
      {"JSON syntax error", "s.json", "{\n  \"rules\": [\n    {\"id\": 1,}\n  ]\n}\n",
       {"s.json:3:14: error: source: syntax error: syntax error while parsing object key - unexpected '}'; expected string literal"},
       {}},
      {"JSON number out of range", "s.json", "{\n  \"signature\": 1e999\n}\n",
       {"s.json:2:16: error: source: number out of range: 1e999"},
       {}},
      {"YAML syntax error", "s.yaml", "rules:\n  - id: 1\n    flow: {letter: e\n",
       {"s.yaml:4:1: error: source: syntax error: end of map flow not found"},
       {}},
      {"key given twice", "s.json", HEAD "  \"rules\": [{\"id\": 1, \"flow\": {\"letter\": \"e\"}, \"id\": 2}]\n}\n",
       {"s.json:5:48: error: source: field \"id\" is given twice in this object"},
       {}},
      {"YAML key given twice", "s.yaml", "functions:\n  - name: eval\n    letter: e\n    name: assert\n",
       {"s.yaml:4:5: error: source: field \"name\" is given twice in this object"},
       {}},
      {"two functions with one letter", "s.json",
       "{\"functions\": [{\"name\": \"eval\", \"letter\": \"e\"},\n"
       "               {\"name\": \"exec\", \"letter\": \"e\"}]}\n",
       {"s.json:2:43: error: function \"exec\": letter \"e\" is already the letter of function \"eval\" (line 1); give each "
        "function its own letter"},
       {}},
      {"upper-case letter", "s.yaml", "functions:\n  - {name: eval, letter: E}\n",
       {"s.yaml:2:26: error: function \"eval\": letter \"E\" is upper case, which the engine uses to mark flow entries; use "
        "\"e\" or another byte that is not an upper-case letter"},
       {}},
      {"identifier used twice", "s.json",
       HEAD "  \"rules\": [{\"id\": 1, \"flow\": {\"letter\": \"e\"}},\n"
            "            {\"id\": 1, \"flow\": {\"letter\": \"k\"}}]\n}\n",
       {"s.json:6:20: error: rule 1: identifier 1 is already used by the rule at line 5; give this rule an identifier of its own"},
       {}},
      {"unknown field, at its key", "s.json", HEAD "  \"rules\": [{\"id\": 1,\n     \"flwo\": {\"letter\": \"e\"}}]\n}\n",
       {"s.json:6:6: error: rule 1: unknown field \"flwo\""},
       {}},
      {"pattern that does not compile, at its text", "s.yaml",
       "functions: [{name: eval, letter: e}]\n"
       "chains: [{name: c, key: 1, always: true, rules: [1]}]\n"
       "rules:\n"
       "  - id: 1\n"
       "    flow:\n"
       "      pattern: 'e\\|('\n",
       {"s.yaml:6:16: error: rule 1: field \"flow\": pattern /e\\|(/ does not compile: missing ) at offset 4"},
       {}},
      {"chain naming a missing rule, at the identifier", "s.json",
       "{\"chains\": [{\"name\": \"c\", \"key\": 1,\n  \"rules\": [7]}]}\n",
       {"s.json:2:13: error: chain \"c\": rule 7 is not among the rules"},
       {}},
      // Warnings: the source compiles.
      {"rule in no chain", "s.json", HEAD "  \"rules\": [{\"id\": 1, \"flow\": {\"letter\": \"e\"}},\n             {\"id\": 3, \"flow\": {\"letter\": \"e\"}}]\n}\n",
       {},
       {"s.json:6:14: warning: rule 3: the rule is linked from no chain, so no check ever tries it; list its identifier in a "
        "chain's \"rules\""}},
      {"flow letter that no function has", "s.json", HEAD "  \"rules\": [{\"id\": 1, \"flow\": {\"prefix\": \"x|e|\"}}]\n}\n",
       {},
       {"s.json:5:31: warning: rule 1: the flow test needs a newest call of letter \"x\", which no function has, so the rule "
        "never fires; use the letter of one of the functions"}},
      {"flow letter of a function the rule does not apply to", "s.json",
       HEAD "  \"rules\": [{\"id\": 1, \"flow\": {\"pattern\": \"p\\\\|\"}, \"functions\": [\"eval\"]}]\n}\n",
       {},
       {"s.json:5:31: warning: rule 1: the flow test needs a newest call of letter \"p\" (\"proc_open\"), but the rule applies "
        "only to \"eval\" (\"e\"), so it never fires; make the flow test start with the letter of a listed function"}},
      // An upper-case letter is the mark of an earlier first-generation rule of the walk, vetoed or not.
      {"upper-case letter marked by an earlier rule of the chain", "s.json",
       HEAD2 "  \"rules\": [{\"id\": 1, \"flow\": {\"letter\": \"e\"}, \"mark\": \"check\", \"generations\": [\"v1\"]},\n"
            "            {\"id\": 2, \"flow\": {\"prefix\": \"E|\"}, \"functions\": [\"eval\"]}]\n}\n",
       {},
       {}},
      {"upper-case letter with the marking rule after it in the chain", "s.json",
       FUNCTIONS "  \"chains\": [{\"name\": \"c\", \"key\": 1, \"always\": true, \"rules\": [2, 1]}],\n"
                 "  \"rules\": [{\"id\": 1, \"flow\": {\"letter\": \"e\"}, \"mark\": \"check\", \"generations\": [\"v1\"]},\n"
                 "            {\"id\": 2, \"flow\": {\"letter\": \"E\"}}]\n}\n",
       {},
       {"s.json:6:31: warning: rule 2: the flow test needs a newest call of letter \"E\", which no function has, so the rule "
        "never fires; use the letter of one of the functions"}},
      {"upper-case letter marked from another letter", "s.json",
       HEAD2 "  \"rules\": [{\"id\": 1, \"flow\": {\"letter\": \"k\"}, \"mark\": \"check\", \"generations\": [\"v1\"]},\n"
            "            {\"id\": 2, \"flow\": {\"letter\": \"E\"}}]\n}\n",
       {},
       {"s.json:6:31: warning: rule 2: the flow test needs a newest call of letter \"E\", which no function has, so the rule "
        "never fires; use the letter of one of the functions"}},
      {"upper-case letter marked in a chain walked before", "s.json",
       FUNCTIONS "  \"chains\": [{\"name\": \"a\", \"key\": 1, \"always\": true, \"rules\": [1]},\n"
                 "             {\"name\": \"b\", \"key\": 2, \"rules\": [2]}],\n"
                 "  \"rules\": [{\"id\": 1, \"flow\": {\"pattern\": \"e\\\\|\"}, \"param_set\": [\"x.php\"], \"generations\": [\"v1\"]},\n"
                 "            {\"id\": 2, \"flow\": {\"letter\": \"E\"}, \"functions\": [\"fsockopen\"]}]\n}\n",
       {},
       {"s.json:7:31: warning: rule 2: the flow test needs a newest call of letter \"E\" (\"eval\"), but the rule applies "
        "only to \"fsockopen\" (\"k\"), so it never fires; make the flow test start with the letter of a listed function"}},
      {"function that no function has", "s.json",
       HEAD "  \"rules\": [{\"id\": 1, \"flow\": {\"letter\": \"e\"}, \"functions\": [\"eval\", \"assert\"]}]\n}\n",
       {},
       {"s.json:5:70: warning: rule 1: function \"assert\" is not among the functions, so no call of it is ever checked; add "
        "it to \"functions\" or remove it here"}},
      {"mail rule marking before a later flow test", "s.json",
       HEAD2 "  \"rules\": [{\"id\": 1, \"flow\": {\"pattern\": \"k\\\\|\"}, \"mail\": true},\n"
            "            {\"id\": 2, \"flow\": {\"pattern\": \"p\\\\|(?:[^|]\\\\|){0,3}k\\\\|\"}}]\n}\n",
       {},
       {"s.json:6:31: warning: rule 2: the flow test looks for letter \"k\", which rule 1 (line 5) upper-cases when it "
        "matches in the second generation only, so the two generations can give this rule different verdicts; accept both "
        "cases, e.g. [kK] in a pattern"}},
      {"the same with both cases accepted", "s.json",
       HEAD2 "  \"rules\": [{\"id\": 1, \"flow\": {\"pattern\": \"k\\\\|\"}, \"mail\": true},\n"
            "            {\"id\": 2, \"flow\": {\"pattern\": \"p\\\\|(?:[^|]\\\\|){0,3}[kK]\\\\|\"}}]\n}\n",
       {},
       {}},
      {"a first-generation-only test in a rule of both", "s.yaml",
       "functions: [{name: eval, letter: e}]\n"
       "chains: [{name: c, key: 1, always: true, rules: [1]}]\n"
       "rules:\n"
       "  - {id: 1, flow: {letter: e}, param_set: [x.php]}\n",
       {},
       {"s.yaml:4:43: warning: rule 1: \"param_set\" is tested by the first generation only: the second generation's rule "
        "matches without it, so the generations can disagree; add \"generations\": [\"v1\"] to keep the rule to the first "
        "generation, or remove the field"}},
  };
  for (const auto &tc : cases) {
    const c::CompileResult r = c::compile_source(tc.text, tc.file);
    // Only errors decide ok: a case with warnings alone must still compile.
    EXPECT_EQ(r.ok, tc.errors.empty()) << tc.what;
    // Both lists are checked for every case, so an error case also shows that no warning comes
    // with it, and a warning case that no error does.
    EXPECT_EQ(texts(r.errors), tc.errors) << tc.what;
    EXPECT_EQ(texts(r.warnings), tc.warnings) << tc.what;
  }
}

// The same source in both forms compiles to the same databases.
TEST(RulesDiagnostics, AYamlSourceCompilesAsItsJsonTwin) {
  // In a raw string the backslashes stay as typed, so the JSON text holds e\\|b\\| and JSON
  // decoding leaves the pattern e\|b\|.
  const char *json_text = R"({"signature": 7,
    "functions": [{"name": "eval", "letter": "e"}, {"name": "base64_decode", "letter": "b"}],
    "chains": [{"name": "web shells", "key": 1, "always": true, "rules": [1001]}],
    "rules": [{"id": 1001, "name": "eval of decoded code", "level": 2, "flow": {"pattern": "e\\|b\\|"},
               "functions": ["eval"], "param0": {"prefix": "ZXZh"}}],
    "whitelist": [{"script": "/a.php", "rules": "all"}]})";
  // Here the C++ literal already reduces each double backslash to one, and single quotes in YAML
  // keep it, so the pattern arrives as e\|b\| too. Double quotes in YAML would treat the backslash
  // as the start of an escape.
  const char *yaml_text =
      "signature: 7\n"
      "functions:\n"
      "  - {name: eval, letter: e}\n"
      "  - {name: base64_decode, letter: b}\n"
      "chains:\n"
      "  - {name: web shells, key: 1, always: true, rules: [1001]}\n"
      "rules:\n"
      "  - id: 1001\n"
      "    name: eval of decoded code\n"
      "    level: 2\n"
      "    flow: {pattern: 'e\\|b\\|'}\n"
      "    functions: [eval]\n"
      "    param0: {prefix: ZXZh}\n"
      "whitelist:\n"
      "  - {script: /a.php, rules: all}\n";
  // The file name's extension picks the reader; .yml is taken as YAML just like the .yaml of the
  // table above.
  const c::CompileResult j = c::compile_source(json_text, "r.json");
  const c::CompileResult y = c::compile_source(yaml_text, "r.yml");
  // Stops if either source fails, since comparing the outputs would then mean nothing. The message
  // shows the first YAML error, and the test for empty keeps errors[0] from being read when only
  // the JSON source failed.
  ASSERT_TRUE(j.ok && y.ok) << (y.errors.empty() ? "" : y.errors[0].text());
  EXPECT_EQ(j.out.v2, y.out.v2);
  EXPECT_EQ(j.out.whitelist, y.out.whitelist);
  // Guards against two results that are equal only because both are empty: the one rule of the
  // source must have been counted.
  EXPECT_EQ(j.out.rule_count, 1u);
}

}  // namespace

// Every text ends in a tree or in a problem at its place, within the limits on size, nesting and
// expanded aliases, checked before the parsers recurse: the limit itself is accepted, one more is
// refused where it is passed.
TEST(SourceLimits, TextsOverALimitAreRefusedWhereTheyPassIt) {
  namespace c = vrex::compiler;
  auto nested = vrex::testing::nested_lists;
  auto block = [](int depth) {  // depth maps nested by indentation, the last holding a scalar
    std::string s;
    for (int i = 0; i < depth; ++i) s += std::string(2 * i, ' ') + "k:\n";
    return s + std::string(2 * depth, ' ') + "x\n";
  };
  // The opening text already counts as two, the list and its first 0, so the loop starts at 2 and
  // n must be at least 2. For n = 1000001 there are a million zeros, the k-th at column 2k. The
  // expected column 1999999 is the comma just before the last of them.
  auto values = [](std::size_t n) {  // a list of n - 1 values: n with the list
    std::string s = "[0";
    for (std::size_t i = 2; i < n; ++i) s += ",0";
    return s + "]";
  };
  // A list holding nothing but spaces, exactly size bytes long, so that only the size limit can
  // refuse it. size must be at least 2, or the unsigned subtraction wraps. One byte over 16 MiB
  // makes 16777217 bytes, and the problem is placed at that last byte.
  auto padded = [](std::size_t size) { return "[" + std::string(size - 2, ' ') + "]"; };
  auto object = [](int members, bool yaml) {  // one member a line, "k0" to "kN"
    std::string s = yaml ? "" : "{";
    for (int i = 0; i < members; ++i)
      s += yaml ? "k" + std::to_string(i) + ": 0\n" : std::string(i ? ",\n" : "") + "\"k" + std::to_string(i) + "\": 0";
    return yaml ? s : s + "}";
  };
  const std::string squares = "objects with too many members: the squares of their member counts add up to more than 50000000";
  // The aliases of this text multiply when expanded, so the expanded count has to stop it, not the
  // size of the text.
  const std::string bomb = vrex::testing::alias_bomb();
  const std::string deep = "lists and objects nest deeper than 64 levels";
  // The texts are built at run time, so they are strings and not pointers to literals. The
  // expected problem carries no file name, because the readers are called directly and are given
  // only the text.
  struct Case {
    const char *what;
    bool yaml;
    std::string text;
    std::string problem;  // "LINE:COLUMN: message"; "" when the text is read
  } cases[] = {
      {"JSON 64 deep", false, nested(64), ""},
      {"JSON 65 deep", false, nested(65), "1:65: " + deep},
      {"JSON 50000 deep", false, "{\"rules\":\n " + nested(50000) + "}", "2:65: " + deep},
      {"JSON brackets in strings and comments do not nest", false,
       "[\"" + std::string(100, '[') + "\", // " + std::string(100, '{') + "\n /* [[[[ */ 1]", ""},
      {"JSON of 1000000 keys and values", false, values(1000000), ""},
      {"JSON of one more", false, values(1000001), "1:1999999: more than 1000000 keys and values"},
      {"JSON of 16 MiB", false, padded(16u << 20), ""},
      {"JSON of one byte more", false, padded((16u << 20) + 1), "1:16777217: the source is larger than 16 MiB"},
      {"JSON object of 7071 members (7071 squared is within the count)", false, object(7071, false), ""},
      {"JSON object of 7072 members", false, object(7072, false), "7072:8: " + squares},
      {"JSON objects that together pass the count", false,
       "[" + object(5000, false) + ",\n" + object(5000, false) + ",\n" + object(5000, false) + "]",
       "10001:6: " + squares},
      {"YAML flow 64 deep", true, nested(64), ""},
      {"YAML map of 7071 members", true, object(7071, true), ""},
      {"YAML map of 7072 members", true, object(7072, true), "1:1: " + squares},
      {"YAML flow 65 deep", true, nested(65), "1:65: " + deep},
      {"YAML blocks 64 deep", true, block(64), ""},
      {"YAML blocks 65 deep", true, block(65), "65:129: " + deep},
      {"YAML alias bomb (at the value that multiplies past the count)", true, bomb,
       "7:4: more than 1000000 values once its aliases are expanded"},
      {"YAML aliases within the count", true, "a: &a [x, y]\nb: [*a, *a, *a]\n", ""},
      {"YAML of one byte more than 16 MiB", true, padded((16u << 20) + 1), "1:16777217: the source is larger than 16 MiB"},
  };
  for (Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Fresh for each case, so nothing left by one text can show up in the result of the next.
    c::SourceTree tree;
    std::vector<c::SourceProblem> problems;
    const bool read = k.yaml ? c::read_yaml_source(k.text, &tree, &problems) : c::read_json_source(k.text, &tree, &problems);
    // All problems are joined without a separator, so a second problem for the same text would
    // spoil the comparison: a refused text must give exactly one.
    std::string got;
    for (const auto &p : problems) got += std::to_string(p.pos.line) + ":" + std::to_string(p.pos.column) + ": " + p.message;
    // The return value and the list must agree: true with no problem, false with one.
    EXPECT_EQ(read, k.problem.empty()) << got;
    EXPECT_EQ(got, k.problem);
  }
  // A text the parser itself refuses as too deep (its own guard lies far past the limit) gets the
  // same problem.
  c::SourceTree tree;
  std::vector<c::SourceProblem> problems;
  EXPECT_FALSE(c::read_yaml_source(nested(50000), &tree, &problems));
  // An ASSERT, because the lines below read problems[0].
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message, deep);
  // The exact place is left open here; it only has to be a real line, counted from 1.
  EXPECT_GE(problems[0].pos.line, 1);
}
