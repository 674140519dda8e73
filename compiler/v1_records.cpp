// First-generation records: the rules model description the region writer lays out.
#include "compiler/compile_stages.h"

namespace vrex::compiler::stages {

// Turns the parsed source into the first-generation database: build_v1 copies the source-wide
// lists, converts each rule marked in_v1 through v1_rule, then builds the chains. Rules must be
// added before chains, because chains refer to them by the positions add_rule returned.
rdb::Rule v1_rule(const SourceRule &s) {
  rdb::Rule r;
  r.rule_id = s.id;
  r.rule_name = s.name;
  switch (s.flow.kind) {
    case TextTest::kPattern:
      r.flow_match = 0;
      r.flow_pattern = rdb::compiled(s.flow.text);
      break;
    case TextTest::kPrefix:
      r.flow_match = 1;
      r.flow_prefix = s.flow.text;
      break;
    // Any kind other than pattern or prefix lands here, and only the first byte of its text is
    // kept.
    default:
      r.flow_match = 2;
      r.flow_letter = s.flow.text[0];
      break;
  }
  // An absent test becomes a default Matcher; any kind but a pattern is treated as a prefix.
  auto matcher = [](const std::optional<TextTest> &t) {
    if (!t) return rdb::Matcher{};
    return t->kind == TextTest::kPattern ? rdb::regex_test(t->text) : rdb::prefix_test(t->text);
  };
  r.param_test = matcher(s.param);
  r.param0_test = matcher(s.param0);
  r.param1_test = matcher(s.param1);
  r.param_suffix = s.param_suffix;
  if (s.script) {
    if (s.script->kind == TextTest::kPattern) {
      r.script_test_kind = 2;
      r.script_pattern = s.script->text;
    } else {
      r.script_test_kind = 1;
      r.script_suffix = s.script->text;
    }
  }
  r.mail_rule = s.mail ? 1 : 0;
  r.rule_level = s.level;
  r.rule_type = s.type;
  // A list that is present but empty still sets functions_only, unlike an absent one.
  if (s.functions) {
    r.rule_functions = *s.functions;
    r.functions_only = 1;
  }
  r.file_mode = s.file_mode;
  r.uses_param_set = s.param_set.empty() ? 0 : 1;
  r.param_set = s.param_set;
  r.rule_fp_set = s.fp;
  r.uppercase_mode = s.mark;
  r.rule_flags = s.flags;
  return r;
}

rdb::Database build_v1(const Source &src, const Progress &progress) {
  rdb::Database db;
  db.database_signature = src.signature;
  for (const auto &f : src.functions) {
    // A function with letter 0 gets no hook, yet can still be listed as flagged.
    if (f.letter != 0) db.hook(f.name, f.letter, f.param_flags, f.hook);
    if (f.flagged) db.flagged_functions.push_back(f.name);
  }
  db.param_patterns = src.param_patterns;
  db.domain_names = src.domains;
  db.target_set = src.targets;
  db.global_fp_set = src.fp;
  // Maps source rule positions to database positions, SIZE_MAX marking a rule left out. If rule 1
  // of three is out and add_rule returns 0 then 1, index is {0, SIZE_MAX, 1}, and a chain of {1,
  // 2} becomes {1}.
  std::vector<std::size_t> index(src.rules.size(), SIZE_MAX);
  for (std::size_t i = 0; i < src.rules.size(); ++i) {
    if (progress) progress("first generation: compiling the rules", i, src.rules.size());
    if (src.rules[i].in_v1) index[i] = db.add_rule(v1_rule(src.rules[i]));
  }
  for (const auto &c : src.chains) {
    rdb::Chain ch;
    ch.chain_key = c.key;
    ch.chain_name = c.name;
    ch.check_always = c.always ? 1 : 0;
    for (std::size_t ri : c.rules)
      if (index[ri] != SIZE_MAX) ch.rules.push_back(index[ri]);
    // A chain is stored even when none of its rules remain.
    db.chains.push_back(std::move(ch));
  }
  return db;
}

}  // namespace vrex::compiler::stages
