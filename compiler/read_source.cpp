// Reading a source into the model: every field checked, every problem reported at its position.
#include <climits>

#include "compiler/compile_stages.h"

namespace vrex::compiler::stages {

namespace {

// A text test object: {"pattern": R} | {"prefix": P} | {"suffix": S} | {"letter": L}, with the
// kinds the field allows.
std::optional<TextTest> read_test(Reader &r, const json &j, const char *field, std::initializer_list<TextTest::Kind> kinds) {
  // This table serves twice: it turns the allowed kinds into key names, and after validation it
  // turns the one key found back into its kind.
  static const std::pair<const char *, TextTest::Kind> names[] = {
      {"pattern", TextTest::kPattern}, {"prefix", TextTest::kPrefix}, {"suffix", TextTest::kSuffix}, {"letter", TextTest::kLetter}};
  std::set<std::string> allowed;
  std::string list;
  // The message list follows the order of the table, not of kinds: a flow field, which allows
  // pattern, prefix and letter, gets "pattern", "prefix", "letter" with a comma between each two.
  for (const auto &[n, k] : names)
    if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) {
      allowed.insert(n);
      list += (list.empty() ? "" : ", ") + in_quotes(n);
    }
  const std::string what = std::string("field ") + in_quotes(field);
  // The size test has to come before begin().key(), since an empty object has no first member to
  // look at.
  if (!j.is_object() || j.size() != 1 || !allowed.count(j.begin().key())) {
    r.error_at(j, what + " must be an object with exactly one of " + list);
    return std::nullopt;
  }
  const std::string key = j.begin().key();
  if (!j.begin().value().is_string()) {
    r.error_at(j.begin().value(), what + ": " + in_quotes(key) + " must be a text");
    return std::nullopt;
  }
  TextTest test;
  test.text = j.begin().value().get<std::string>();
  // The key passed the allowed test above, so exactly one row matches and kind is set before it is
  // read below.
  for (const auto &[n, k] : names)
    if (key == n) test.kind = k;
  // This comes before the tests for each kind so that it covers them all; a single NUL, for
  // instance, is one byte long and would otherwise pass as a letter.
  if (test.text.find('\0') != std::string::npos) {
    r.error_at(j.begin().value(), what + " holds a NUL byte");
    return std::nullopt;
  }
  if (test.kind == TextTest::kPattern) {
    if (test.text.empty()) {
      r.error_at(j.begin().value(), what + ": the pattern is empty");
      return std::nullopt;
    }
    if (std::string p = pcre_problem(test.text); !p.empty()) {
      r.error_at(j.begin().value(), what + ": pattern /" + test.text + "/ does not compile: " + p);
      return std::nullopt;
    }
  } else if (test.kind == TextTest::kLetter) {
    // The size counts bytes, not characters: "é" takes two bytes in UTF-8 and is refused, while
    // "e" passes.
    if (test.text.size() != 1) {
      r.error_at(j.begin().value(), what + ": a letter is exactly one byte");
      return std::nullopt;
    }
  } else if (test.text.empty()) {
    // Only prefix and suffix reach this branch. An empty one would fit every text, so the test
    // would decide nothing.
    r.error_at(j.begin().value(), what + ": " + in_quotes(key) + " must not be empty");
    return std::nullopt;
  }
  return test;
}

// A false-positive list: [{"script": ENDING, "patterns": [REGEX | {"empty": true}, ...]}, ...].
bool read_false_positives(Reader &r, const json &j, rdb::FalsePositives *out) {
  // Reading stops at the first problem and returns false, but lists read before it are already in
  // out. A rule with such a list is dropped by read_rule; the top-level caller ignores the result
  // and keeps the earlier lists.
  if (!j.is_array()) {
    r.error_at(j, "field \"false_positives\" must be a list");
    return false;
  }
  std::set<std::string> keys;
  for (const auto &e : j) {
    if (!r.object(e, {"script", "patterns"})) return false;
    auto script = r.string(e, "script", true);
    if (!script) return false;
    if (script->empty()) {
      r.error_at(e, "a false-positive script ending must not be empty (\"***\" is the fallback)");
      return false;
    }
    // An ending may occur once per list only. The set is local to this call, so a rule's own list
    // and the database-wide one may both use the same ending.
    if (!keys.insert(*script).second) {
      r.error_at(e, "false-positive script ending " + in_quotes(*script) + " is given twice");
      return false;
    }
    if (!e.contains("patterns") || !e.at("patterns").is_array()) {
      r.error_at(e, "false-positive entry " + in_quotes(*script) + " needs a list \"patterns\"");
      return false;
    }
    std::vector<rdb::Pattern> items;
    for (const auto &p : e.at("patterns")) {
      // Only the exact value true counts: {"empty": false} or an object with a second member falls
      // through to the error below.
      if (p.is_object() && p.size() == 1 && p.contains("empty") && p.at("empty") == true) {
        items.push_back(rdb::text_only("A"));  // the marker of an item that matches only the empty text
        continue;
      }
      if (!p.is_string() || p.get<std::string>().empty()) {
        r.error_at(p, "false-positive patterns are non-empty texts or {\"empty\": true}");
        return false;
      }
      std::string regex = p.get<std::string>();
      // The check runs on the pattern as the source has it, before a group may be put in front, so
      // the message quotes the author's own text.
      if (std::string problem = pcre_problem(regex); !problem.empty()) {
        r.error_at(p, "false-positive pattern /" + regex + "/ does not compile: " + problem);
        return false;
      }
      // A stored text starting with "A" is the empty-text marker: keep a real pattern from reading so.
      if (regex[0] == 'A') regex = "(?:)" + regex;
      // A pattern such as Admin arrives here as (?:)Admin. The empty group matches nothing of its
      // own, so the pattern matches the same texts, but its first byte is no longer the marker's.
      items.push_back(rdb::compiled(regex));
    }
    out->lists.emplace_back(*script, std::move(items));
  }
  return true;
}

// Ordinary and per-script rules are checked against this same list, so "level" and "generations"
// are in it although read_rule refuses them for per-script rules with messages of their own. A
// field newly read in read_rule belongs here too.
const std::set<std::string> kRuleFields = {
    "id", "name", "level", "type", "flow", "param", "param0", "param1", "param_suffix", "script", "functions",
    "mail", "file", "param_set", "false_positives", "mark", "flags", "domain_blacklisted", "parameter_excluded",
    "parameter_not_excluded", "script_not_excluded", "unless_read_mode", "generations"};

// Reads one rule; script_rule is true for a per-script rule (first-generation record only).
std::optional<SourceRule> read_rule(Context &cx, const json &j, std::size_t index, bool script_rule,
                                    const std::string &prefix) {
  // Messages name a rule by its place, counted from 1, until a usable identifier is seen: index 2
  // gives "rule #3", and with "id": 942 it becomes "rule 942". An integer outside the permitted
  // range is still shown here, which helps the author find it.
  std::string where = prefix + "rule #" + std::to_string(index + 1);
  if (j.is_object() && j.contains("id") && j.at("id").is_number_integer())
    where = prefix + "rule " + j.at("id").dump();
  Reader r(cx, where, &j);
  if (!r.object(j, kRuleFields)) return std::nullopt;
  SourceRule rule;
  rule.where = where;
  // The rule keeps a pointer into the parsed document, and later checks look up positions through
  // it. The document must therefore outlive the rule and must not be changed meanwhile.
  rule.node = &j;
  // Identifiers start at 1 because 0 has a meaning of its own in a whitelist entry, where it
  // exempts the whole script. The upper bound makes the cast below lossless.
  const auto id = r.integer(j, "id", 1, INT32_MAX, true);
  if (!id) return std::nullopt;
  rule.id = static_cast<std::uint32_t>(*id);
  rule.name = r.string(j, "name");
  // This reports without returning, as do most checks from here on, so one run can show several
  // problems of the same rule. Only problems that leave a needed part unread give up on the rule.
  if (script_rule && j.contains("level")) r.error_field(j, "level", "per-script rules have no level (every one is tried)");
  // A missing number counts as 0 here and in the two fields below, so the source cannot tell an
  // absent level from a level of 0 afterwards.
  rule.level = static_cast<std::int32_t>(r.integer(j, "level", INT32_MIN, INT32_MAX).value_or(0));
  rule.type = static_cast<std::int32_t>(r.integer(j, "type", INT32_MIN, INT32_MAX).value_or(0));
  rule.flags = static_cast<std::int32_t>(r.integer(j, "flags", 0, 15).value_or(0));
  if (!j.contains("flow")) {
    r.error("field \"flow\" is required (every rule tests the flow)");
    return std::nullopt;
  }
  // The kinds differ by field: the flow may be tested by a letter, parameters only by pattern or
  // prefix, and the script by pattern or suffix.
  auto flow = read_test(r, j.at("flow"), "flow", {TextTest::kPattern, TextTest::kPrefix, TextTest::kLetter});
  if (!flow) return std::nullopt;
  rule.flow = *flow;
  // Each row pairs a field name with the address of its slot in rule, so one loop fills all three.
  // The slots of absent fields stay unset, which the mail and file checks below rely on.
  const std::pair<const char *, std::optional<TextTest> *> params[] = {
      {"param", &rule.param}, {"param0", &rule.param0}, {"param1", &rule.param1}};
  for (const auto &[key, slot] : params)
    if (j.contains(key)) {
      *slot = read_test(r, j.at(key), key, {TextTest::kPattern, TextTest::kPrefix});
      if (!*slot) return std::nullopt;
    }
  // Presence is asked first because an unset result of r.string alone would not tell an absent
  // field, which is fine, from one that could not be read, which ends the rule.
  if (j.contains("param_suffix")) {
    rule.param_suffix = r.string(j, "param_suffix");
    if (!rule.param_suffix) return std::nullopt;
    if (rule.param_suffix->empty()) {
      r.error_field(j, "param_suffix", "field \"param_suffix\" must not be empty");
      return std::nullopt;
    }
  }
  if (j.contains("script")) {
    rule.script = read_test(r, j.at("script"), "script", {TextTest::kPattern, TextTest::kSuffix});
    if (!rule.script) return std::nullopt;
  }
  // The optional keeps "no list given" apart from a list; an empty list is refused so that the two
  // cannot be confused.
  rule.functions = r.strings(j, "functions");
  if (rule.functions && rule.functions->empty()) r.error_field(j, "functions", "field \"functions\" must not be an empty list");
  rule.mail = r.boolean(j, "mail");
  // file_mode keeps its initial value unless one of the two words is given; the checks below take
  // 0 to mean that this is no file rule.
  if (auto file = r.string(j, "file")) {
    if (*file == "danger")
      rule.file_mode = 1;
    else if (*file == "danger-or-excluded")
      rule.file_mode = 2;
    else
      r.error_field(j, "file", "field \"file\" must be \"danger\" or \"danger-or-excluded\"");
  }
  if (auto set = r.strings(j, "param_set")) rule.param_set = *set;
  if (j.contains("param_set") && rule.param_set.empty()) r.error_field(j, "param_set", "field \"param_set\" must not be an empty list");
  if (j.contains("false_positives") && !read_false_positives(r, j.at("false_positives"), &rule.fp)) return std::nullopt;
  if (auto mark = r.string(j, "mark")) {
    if (*mark == "match")
      rule.mark = 1;
    else if (*mark == "check")
      rule.mark = 2;
    else
      r.error_field(j, "mark", "field \"mark\" must be \"match\" or \"check\"");
  }
  // These conditions are only recorded here. Whether the lists they depend on exist is checked at
  // the end of read_source, because those lists are read after the rules.
  rule.v2.domain = r.boolean(j, "domain_blacklisted");
  rule.v2.param_excluded = r.boolean(j, "parameter_excluded");
  rule.v2.param_not_excluded = r.boolean(j, "parameter_not_excluded");
  rule.v2.script_not_excluded = r.boolean(j, "script_not_excluded");
  rule.v2.not_read_mode = r.boolean(j, "unless_read_mode");
  if (j.contains("generations")) {
    auto gens = r.strings(j, "generations");
    if (gens) {
      // Both flags are set from the list, replacing their defaults: ["v1"] gives in_v1 true and
      // in_v2 false. Without the field the defaults stand. A list holding only "v3" gets two
      // errors, one for the unknown name and one for naming neither generation.
      rule.in_v1 = std::find(gens->begin(), gens->end(), "v1") != gens->end();
      rule.in_v2 = std::find(gens->begin(), gens->end(), "v2") != gens->end();
      for (const auto &g : *gens)
        if (g != "v1" && g != "v2") r.error_field(j, "generations", "field \"generations\" lists only \"v1\" and \"v2\"");
      if (!rule.in_v1 && !rule.in_v2) r.error_field(j, "generations", "field \"generations\" must name \"v1\", \"v2\" or both");
    }
  }

  // What the rule kinds test: the first generation decides a mail rule by the flow and the mail
  // heuristic alone, and a file rule by the flow, the function list, the files and the parameter set.
  auto reject_with = [&](const char *kind, std::initializer_list<std::pair<const char *, bool>> fields) {
    // Each field that is present gets its own error at its own position, so the author can remove
    // them all in one pass.
    for (const auto &[name, present] : fields)
      if (present) r.error_field(j, name, std::string("a ") + kind + " rule does not test " + in_quotes(name) + "; remove it");
  };
  if (rule.mail && rule.file_mode != 0) r.error("a rule is either a mail rule or a file rule, not both");
  // The two lists differ in "functions" and "param_set", which a file rule may use and a mail rule
  // may not. A rule that claims to be both is held to the mail list only.
  if (rule.mail)
    reject_with("mail", {{"param", rule.param.has_value()}, {"param0", rule.param0.has_value()},
                         {"param1", rule.param1.has_value()}, {"param_suffix", rule.param_suffix.has_value()},
                         {"script", rule.script.has_value()}, {"functions", rule.functions.has_value()},
                         {"param_set", !rule.param_set.empty()}, {"false_positives", !rule.fp.lists.empty()},
                         {"mark", rule.mark != 0}, {"flags", rule.flags != 0}});
  else if (rule.file_mode != 0)
    reject_with("file", {{"param", rule.param.has_value()}, {"param0", rule.param0.has_value()},
                         {"param1", rule.param1.has_value()}, {"param_suffix", rule.param_suffix.has_value()},
                         {"script", rule.script.has_value()}, {"false_positives", !rule.fp.lists.empty()},
                         {"mark", rule.mark != 0}, {"flags", rule.flags != 0}});
  // The generation flags are forced whatever the source said, and this must happen before the
  // script check below, which applies only to rules with in_v2 set.
  if (script_rule) {
    if (rule.v2.any()) r.error("per-script rules are first-generation records: second-generation conditions do not apply");
    if (j.contains("generations")) r.error_field(j, "generations", "per-script rules serve both generations; \"generations\" does not apply");
    rule.in_v1 = true;
    rule.in_v2 = false;
  }
  if (rule.in_v2 && rule.script && rule.script->kind == TextTest::kPattern && matches_empty(rule.script->text))
    r.error_field(j, "script", "script pattern /" + rule.script->text +
            "/ matches an empty script name, which the second generation never scans; make it need at least one byte");
  // The rule is returned even when errors were reported above. Its identifier then stays known, so
  // chains and whitelist entries that name it cause no follow-up errors.
  return rule;
}

const std::set<std::string> kTopFields = {"signature", "functions", "read_mode_function", "chains", "rules",
                                          "targets", "domains", "parameter_patterns", "false_positives",
                                          "whitelist", "exclude", "script_rules"};

}  // namespace

// Fills src section by section and reports problems through Readers instead of returning a status,
// so src may be partly filled after errors. The order matters: rules need the function names,
// chains need the rule indexes, the whitelist needs the identifiers of ordinary and per-script
// rules alike, and the closing checks need the database-wide lists.
void read_source(Context &cx, const json &j, Source *src) {
  Reader top(cx, "source", &j);
  src->root = &j;
  if (!top.object(j, kTopFields)) return;
  src->signature = static_cast<std::int32_t>(top.integer(j, "signature", INT32_MIN, INT32_MAX).value_or(0));

  // Functions.
  std::set<std::string> function_names;
  if (j.contains("functions")) {
    std::map<char, std::size_t> letters;  // letter -> index of the function that has it
    if (!j.at("functions").is_array()) top.error_field(j, "functions", "field \"functions\" must be a list");
    else
      for (const auto &f : j.at("functions")) {
        std::string item = "function #" + std::to_string(src->functions.size() + 1);
        if (f.is_object() && f.contains("name") && f.at("name").is_string()) item = "function " + in_quotes(f.at("name").get<std::string>());
        Reader r(cx, item, &f);
        if (!r.object(f, {"name", "letter", "flagged", "param_flags", "hook"})) continue;
        SourceFunction fn;
        auto name = r.string(f, "name", true);
        if (!name) continue;
        if (name->empty()) {
          r.error_field(f, "name", "the name must not be empty");
          continue;
        }
        fn.name = *name;
        // The letters map records src->functions.size() as the index this function is about to
        // get. From here to the push_back nothing may skip the function, or the recorded index
        // would point at a different one.
        if (auto letter = r.string(f, "letter")) {
          const json &at = f.at("letter");
          // The order of these tests matters: the length comes first so that there is a byte to
          // look at, and the emplace comes last so that only an acceptable letter is claimed. The
          // casts to unsigned char are needed because std::isupper is undefined for negative
          // values.
          if (letter->size() != 1 || (*letter)[0] == '|') {
            r.error_at(at, "field \"letter\" is exactly one byte other than \"|\"");
          } else if (std::isupper(static_cast<unsigned char>((*letter)[0]))) {
            // A check marks a flow entry by upper-casing its letter: an upper-case letter would read as a marked one.
            r.error_at(at, "letter " + in_quotes(*letter) + " is upper case, which the engine uses to mark flow entries; use " +
                               in_quotes(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>((*letter)[0]))))) +
                               " or another byte that is not an upper-case letter");
          } else if (auto [it, fresh] = letters.emplace((*letter)[0], src->functions.size()); !fresh) {
            const SourceFunction &other = src->functions[it->second];
            const SourcePos op = cx.at(other.node->at("letter"));
            r.error_at(at, "letter " + in_quotes(*letter) + " is already the letter of function " + in_quotes(other.name) +
                               " (line " + std::to_string(op.line) + "); give each function its own letter");
          } else {
            fn.letter = (*letter)[0];
          }
        }
        fn.flagged = r.boolean(f, "flagged");
        // The number is stored as its digit character: 3 becomes '3', and a missing field becomes
        // '0', not a zero byte.
        fn.param_flags = static_cast<char>('0' + r.integer(f, "param_flags", 0, 9).value_or(0));
        if (auto hook = r.string(f, "hook")) {
          if (hook->size() != 1) r.error_field(f, "hook", "field \"hook\" is exactly one byte");
          else fn.hook = (*hook)[0];
        }
        // This asks whether the source has the field, not whether fn.letter was set, so a letter
        // already refused above does not bring a second error.
        if (!f.contains("letter") && !fn.flagged) r.error("a function needs a \"letter\", or \"flagged\": true");
        // A repeated name is reported but the function is still stored, which keeps the indexes in
        // letters valid.
        if (!function_names.insert(fn.name).second) r.error_field(f, "name", "the function is given twice");
        fn.node = &f;
        src->functions.push_back(fn);
      }
  }
  // The name is stored even when it is unknown. The check of "unless_read_mode" at the end then
  // finds it set and does not complain again.
  if (auto rm = top.string(j, "read_mode_function")) {
    if (!function_names.count(*rm)) top.error_field(j, "read_mode_function", "\"read_mode_function\" " + in_quotes(*rm) + " is not among the functions");
    src->read_mode_function = rm;
  }

  // Rules.
  std::map<std::uint32_t, const json *> ids;  // every rule identifier -> the rule that has it
  // Maps an identifier to a position in src->rules and holds ordinary rules only. The ids map
  // above also holds per-script rules, so a chain cannot link one of those, while a whitelist
  // entry can name it.
  std::map<std::uint32_t, std::size_t> chain_rule_index;
  // Identifiers of ordinary rules that read_rule gave up on. They are kept in 64 bits because they
  // may lie outside the permitted range: 5000000000 is refused as an identifier but still
  // remembered here.
  std::set<std::int64_t> broken_ids;
  // False for a rule whose identifier is taken: it is reported once, here, and left out.
  auto check_rule = [&](const SourceRule &r) {
    Reader rr(cx, r.where, r.node);
    if (auto [it, fresh] = ids.emplace(r.id, r.node); !fresh) {
      rr.error_field(*r.node, "id", "identifier " + std::to_string(r.id) + " is already used by the rule at line " +
                                        std::to_string(cx.at(*it->second).line) + "; give this rule an identifier of its own");
      return false;
    }
    // An unknown function is only a warning, and the rule stays. The index k is used for both the
    // parsed names and the JSON list, so the two must keep the same order and length.
    if (r.functions) {
      const json &list = r.node->at("functions");
      for (std::size_t k = 0; k < r.functions->size(); ++k)
        if (!function_names.count((*r.functions)[k]))
          rr.warning_at(list[k], "function " + in_quotes((*r.functions)[k]) +
                                     " is not among the functions, so no call of it is ever checked; add it to \"functions\" or remove it here");
    }
    return true;
  };
  if (j.contains("rules")) {
    if (!j.at("rules").is_array()) top.error_field(j, "rules", "field \"rules\" must be a list");
    else
      for (std::size_t i = 0; i < j.at("rules").size(); ++i)
        if (auto r = read_rule(cx, j.at("rules")[i], i, false, "")) {
          // A rule whose identifier is taken is skipped before it gets an index, so a chain naming
          // that identifier links the first rule that has it.
          if (!check_rule(*r)) continue;
          // The size before the push_back is the position the rule is about to take; the two lines
          // must keep this order, also because r is moved from in the second.
          chain_rule_index.emplace(r->id, src->rules.size());
          src->rules.push_back(std::move(*r));
        } else if (const json &bad = j.at("rules")[i]; bad.is_object() && bad.contains("id") && bad.at("id").is_number_integer()) {
          broken_ids.insert(bad.at("id").get<std::int64_t>());  // already reported: no second error where it is named
        }
  }

  // Chains.
  std::vector<bool> linked(src->rules.size(), false);
  std::set<std::string> chain_names;
  if (j.contains("chains")) {
    if (!j.at("chains").is_array()) top.error_field(j, "chains", "field \"chains\" must be a list");
    else
      for (const auto &c : j.at("chains")) {
        std::string item = "chain #" + std::to_string(src->chains.size() + 1);
        if (c.is_object() && c.contains("name") && c.at("name").is_string()) item = "chain " + in_quotes(c.at("name").get<std::string>());
        Reader r(cx, item, &c);
        if (!r.object(c, {"name", "key", "always", "rules"})) continue;
        SourceChain ch;
        auto name = r.string(c, "name", true);
        if (!name) continue;
        ch.name = *name;
        if (!chain_names.insert(ch.name).second) r.error_field(c, "name", "the chain name is given twice");
        ch.key = static_cast<std::uint32_t>(r.integer(c, "key", 0, INT32_MAX).value_or(0));
        ch.always = r.boolean(c, "always");
        // A chain without a key reads as key 0, so it too must say "always": true.
        if (ch.key == 0 && !ch.always) r.error_field(c, "key", "a chain with key 0 is walked only when \"always\" is true");
        if (!c.contains("rules") || !c.at("rules").is_array()) {
          r.error("field \"rules\" must be a list of rule identifiers");
          continue;
        }
        for (const auto &id : c.at("rules")) {
          if (!id.is_number_integer()) {
            r.error_at(id, "field \"rules\" must hold rule identifiers");
            continue;
          }
          // An unsigned number too large for 64 signed bits is clamped first: 18446744073709551615
          // becomes 9223372036854775807 instead of wrapping round to -1.
          const std::int64_t n = id.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(id.get<std::uint64_t>(), INT64_MAX))
                                                         : id.get<std::int64_t>();
          // The range is tested before narrowing to 32 bits. Otherwise 4294967301 would be cut
          // down to 5 and silently link rule 5.
          auto it = n > 0 && n <= INT32_MAX ? chain_rule_index.find(static_cast<std::uint32_t>(n)) : chain_rule_index.end();
          if (it == chain_rule_index.end()) {
            if (!broken_ids.count(n)) r.error_at(id, "rule " + std::to_string(n) + " is not among the rules");
            continue;
          }
          // Chains store positions in src->rules, not identifiers, so reordering or removing rules
          // later would break them. Several chains may link the same rule.
          ch.rules.push_back(it->second);
          linked[it->second] = true;
        }
        src->chains.push_back(std::move(ch));
      }
  }
  // Per-script rules are kept apart in src->script_rules and are not in this loop, so they draw no
  // warning for being in no chain.
  for (std::size_t i = 0; i < src->rules.size(); ++i)
    if (!linked[i])
      Reader(cx, src->rules[i].where, src->rules[i].node)
          .warning_at(*src->rules[i].node, "the rule is linked from no chain, so no check ever tries it; list its identifier in a chain's \"rules\"");

  // Database-wide lists.
  if (auto v = top.strings(j, "targets")) src->targets = *v;
  if (auto v = top.strings(j, "domains")) src->domains = *v;
  if (auto v = top.strings(j, "exclude")) src->exclude = *v;
  // A pattern that does not compile is reported but stays in the list. The index therefore still
  // matches the JSON list, and rules that need an exclude list do not get an error as well.
  for (std::size_t i = 0; i < src->exclude.size(); ++i)
    if (std::string p = pcre_problem(src->exclude[i]); !p.empty())
      Reader(cx, "exclude pattern #" + std::to_string(i + 1), &j.at("exclude")[i]).error("pattern /" + src->exclude[i] + "/ does not compile: " + p);
  if (j.contains("parameter_patterns")) {
    if (!j.at("parameter_patterns").is_array()) top.error("field \"parameter_patterns\" must be a list");
    else
      for (std::size_t i = 0; i < j.at("parameter_patterns").size(); ++i) {
        const json &p = j.at("parameter_patterns")[i];
        Reader r(cx, "parameter pattern #" + std::to_string(i + 1), &p);
        if (!r.object(p, {"pattern", "log"})) continue;
        auto pattern = r.string(p, "pattern", true);
        if (!pattern) continue;
        // PCRE compiles an empty pattern without complaint, so emptiness is tested separately and
        // supplies its own word for the message.
        if (std::string problem = pcre_problem(*pattern); !problem.empty() || pattern->empty()) {
          r.error("pattern /" + *pattern + "/ does not compile: " + (problem.empty() ? "empty" : problem));
          continue;
        }
        rdb::ParamPattern pp;
        pp.regex = *pattern;
        pp.param_log_mode = r.boolean(p, "log") ? 1 : 0;
        src->param_patterns.push_back(pp);
      }
  }
  if (j.contains("false_positives")) {
    Reader r(cx, "false positives", &j.at("false_positives"));
    // The result is not needed: a problem has been reported by then, and the lists read before it
    // stay in src->fp.
    read_false_positives(r, j.at("false_positives"), &src->fp);
  }

  // Per-script rules.
  if (j.contains("script_rules")) {
    if (!j.at("script_rules").is_array()) top.error("field \"script_rules\" must be a list");
    else {
      std::set<std::string> scripts;
      for (std::size_t i = 0; i < j.at("script_rules").size(); ++i) {
        const json &s = j.at("script_rules")[i];
        std::string item = "script rules #" + std::to_string(i + 1);
        if (s.is_object() && s.contains("script") && s.at("script").is_string())
          item = "script rules " + in_quotes(s.at("script").get<std::string>());
        Reader r(cx, item, &s);
        if (!r.object(s, {"script", "rules"})) continue;
        auto script = r.string(s, "script", true);
        if (!script) continue;
        if (script->empty()) {
          r.error("the script must not be empty (\"*\" stands for every script)");
          continue;
        }
        // A repeated script is reported and reading goes on, so problems in its rules are shown in
        // the same run.
        if (!scripts.insert(*script).second) r.error("the script is given twice");
        if (!s.contains("rules") || !s.at("rules").is_array() || s.at("rules").empty()) {
          r.error("field \"rules\" must be a non-empty list of rules");
          continue;
        }
        std::vector<SourceRule> rules;
        for (std::size_t k = 0; k < s.at("rules").size(); ++k)
          if (auto rule = read_rule(cx, s.at("rules")[k], k, true, item + ", ")) {
            // Besides checking the function names, this enters the identifier in ids. It must run
            // before the whitelist is read, or an entry could not name a per-script rule.
            check_rule(*rule);
            rules.push_back(std::move(*rule));
          }
        src->script_rules.emplace_back(*script, std::move(rules));
      }
    }
  }

  // Whitelist.
  if (j.contains("whitelist")) {
    if (!j.at("whitelist").is_array()) top.error("field \"whitelist\" must be a list");
    else
      for (std::size_t i = 0; i < j.at("whitelist").size(); ++i) {
        const json &w = j.at("whitelist")[i];
        std::string item = "whitelist entry #" + std::to_string(i + 1);
        if (w.is_object() && w.contains("script") && w.at("script").is_string())
          item = "whitelist entry " + in_quotes(w.at("script").get<std::string>());
        Reader r(cx, item, &w);
        if (!r.object(w, {"script", "rules"})) continue;
        auto script = r.string(w, "script", true);
        if (!script) continue;
        t::WhitelistEntry e;
        e.name = *script;
        if (e.name.size() > 60000) {
          r.error("the script name is too long");
          continue;
        }
        if (!w.contains("rules")) {
          r.error("field \"rules\" is required: a list of rule identifiers, or \"all\"");
          continue;
        }
        const json &ids_json = w.at("rules");
        if (ids_json == "all") {
          // An empty script is accepted in the whitelist as the global entry, but it has to list
          // its rules one by one.
          if (e.name.empty()) {
            r.error("the global entry (empty script) cannot exempt \"all\" rules");
            continue;
          }
          e.rule_ids = {0};  // an entry whose first identifier is 0 exempts the whole script
        } else if (ids_json.is_array() && !ids_json.empty()) {
          bool ok = true;
          for (const auto &id : ids_json) {
            // The type is tested first, then the range, and only then is the value narrowed. An
            // identifier out of range ends the loop, whereas an unknown one below does not, so
            // several unknown identifiers are each reported.
            if (!id.is_number_integer() || id.get<std::int64_t>() < 1 || id.get<std::int64_t>() > INT32_MAX) {
              r.error_at(id, "rule identifiers lie in 1 to 2147483647");
              ok = false;
              break;
            }
            const auto n = static_cast<std::uint32_t>(id.get<std::int64_t>());
            if (!ids.count(n)) {
              if (!broken_ids.count(n)) r.error_at(id, "rule " + std::to_string(n) + " is not among the rules");
              // The entry is dropped even when nothing is printed, because an identifier in
              // broken_ids had its error where the rule was read.
              ok = false;
            }
            e.rule_ids.push_back(n);
          }
          if (e.rule_ids.size() > 255) {
            r.error("an entry lists at most 255 rules");
            ok = false;
          }
          if (!ok) continue;
        } else {
          r.error("field \"rules\" must be a non-empty list of rule identifiers, or \"all\"");
          continue;
        }
        src->whitelist.push_back(std::move(e));
      }
  }

  // Conditions that need a database-wide list.
  for (const auto &r : src->rules) {
    Reader rr(cx, r.where, r.node);
    // Second-generation conditions on a rule meant for the first generation alone are not checked
    // here. Per-script rules are not in src->rules; read_rule has already refused these conditions
    // for them.
    if (!r.in_v2) continue;
    if (r.v2.domain && src->domains.empty()) rr.error("\"domain_blacklisted\" needs a \"domains\" list");
    // The three conditions share the one "exclude" list, so a rule using several of them gets a
    // single error.
    if ((r.v2.param_excluded || r.v2.param_not_excluded || r.v2.script_not_excluded) && src->exclude.empty())
      rr.error("the exclude-pattern conditions need an \"exclude\" list");
    if (r.v2.not_read_mode && !src->read_mode_function) rr.error("\"unless_read_mode\" needs a \"read_mode_function\"");
  }
}

}  // namespace vrex::compiler::stages
