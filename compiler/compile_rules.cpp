/*
 * Compiles a JSON or YAML rule source, in memory, into two rule databases, per-script rule lists,
 * a whitelist and an exclude list; compile_source drives it. The text becomes a tree, read_source
 * validates that into a Source, warn_rule_shapes and check_v2_patterns examine the Source, and
 * build_v1 and build_v2 translate it. Problems gather in one Context, so a run can report many of
 * them, and building begins only when no error is recorded. Source objects point back into the
 * tree, which has to outlive them. Chains name rules by index, so the order of Source::rules is
 * fixed once chains are read.
 */
#include "compiler/compile_rules.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <pcre.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "compiler/exclude_list_writer.h"
#include "compiler/source_reader.h"
#include "compiler/whitelist_writer.h"

namespace vrex::compiler {

namespace {

using json = SourceJson;
namespace rdb = vrex::rulesdb;
namespace t = vrex::testing;

// ---- Fixed condition bits of the second generation (word 0) -------------------------------------
constexpr unsigned kBitScriptFallback = 1;
// From this bit up to kBitDangerOrExcluded, each number is the position of the flag for the same
// test: kFlagParamExcluded is 0x80, which is 1 << 7, and kFlagDangerOrExcluded is 0x4000, which is
// 1 << 14. Change a bit and its flag together.
constexpr unsigned kBitParamExcluded = 7;
// This bit, kBitScriptNotExcluded and kBitNotReadMode state that something is not the case.
// build_v2 lists them in initial_bits, so they start out set, while the positive conditions around
// them do not.
constexpr unsigned kBitParamNotExcluded = 8;
constexpr unsigned kBitScriptNotExcluded = 9;
constexpr unsigned kBitDomain = 10;
constexpr unsigned kBitMail = 11;
constexpr unsigned kBitNotReadMode = 12;
constexpr unsigned kBitDanger = 13;
constexpr unsigned kBitDangerOrExcluded = 14;
constexpr unsigned kFirstFreeBit = 16;  // bits below are the fixed tests' or reserved

// Flags belong to a function and bits to a rule. build_v2 sets a flag when at least one rule of
// the function needs the test, and adds the matching bit to the required_bits of each rule that
// needs it.
constexpr std::uint64_t kFlagFlagged = 0x1, kFlagFlow = 0x4, kFlagParams = 0x8, kFlagScript = 0x10,
                        kFlagParam0 = 0x20, kFlagParam1 = 0x40, kFlagParamExcluded = 0x80,
                        kFlagParamNotExcluded = 0x100, kFlagScriptExclude = 0x200, kFlagDomain = 0x400,
                        kFlagMail = 0x800, kFlagReadMode = 0x1000, kFlagDanger = 0x2000,
                        kFlagDangerOrExcluded = 0x4000;

// Every scan pattern reports once and is decided by its confirmation; prefilter mode keeps the
// scanner's answer a superset of what the regular expression matches.
constexpr unsigned kHsFlags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

// Stands in for a function list on mail rules, for which read_rule rejects "functions". applies_to
// picks the functions of a mail rule from here, and warn_rule_shapes takes from here the letters
// such a rule can mark.
const char *const kMailFunctions[] = {"mail", "fsockopen", "pfsockopen", "stream_socket_client", "socket_connect"};

// ---- Source model ---------------------------------------------------------------------------------

// One text test: a regular expression, a literal prefix or suffix, or a single flow letter.
struct TextTest {
  // read_test lets through only the kinds its caller names, and later code relies on that: a flow
  // test that is neither a pattern nor a prefix is a letter, a parameter test that is no pattern
  // is a prefix, and a script test that is no pattern is a suffix.
  enum Kind { kPattern, kPrefix, kSuffix, kLetter } kind = kPattern;
  // After read_test this is non-empty and free of NUL bytes, a pattern compiles with PCRE, and a
  // letter is exactly one byte. That is why other code may read text[0] without looking at the
  // size.
  std::string text;
};

// Conditions that exist only in second-generation records. v1_rule does not look at them, so
// warn_rule_shapes warns when a rule compiled into both generations carries one.
struct V2Extras {
  bool domain = false, param_excluded = false, param_not_excluded = false, script_not_excluded = false,
       not_read_mode = false;
  // read_rule uses this to refuse per-script rules that carry such a condition. A condition added
  // to the struct has to be added here as well, or a per-script rule could name it and have it
  // dropped without a message.
  bool any() const { return domain || param_excluded || param_not_excluded || script_not_excluded || not_read_mode; }
};

// A rule after validation, in a form that belongs to neither generation; v1_rule turns it into one
// record, v2_conditions and build_v2 into the other. An optional member without a value means that
// the rule makes no such test.
struct SourceRule {
  std::string where;  // "rule 1001"
  // Borrowed from the source tree. Messages take their position from it, and warn_rule_shapes
  // looks up fields in it again, so a rule must not be used after the tree is gone.
  const json *node = nullptr;  // the rule's source object
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::int32_t level = 0, type = 0;
  TextTest flow;
  std::optional<TextTest> param, param0, param1, script;
  std::optional<std::string> param_suffix;
  // No value means the rule is not limited to certain functions. An empty list is reported as an
  // error, so a list that reaches the builders holds at least one name.
  std::optional<std::vector<std::string>> functions;
  bool mail = false;
  // 0 for a rule that is no file rule, 1 for "danger" and 2 for "danger-or-excluded". build_v2
  // maps 1 to kBitDanger and 2 to kBitDangerOrExcluded.
  std::int32_t file_mode = 0;
  std::vector<std::string> param_set;
  rdb::FalsePositives fp;
  // 0 when the field is absent, 1 for "match" and 2 for "check". It reaches the first generation
  // as uppercase_mode; build_v2 does not read it.
  std::int32_t mark = 0;
  std::int32_t flags = 0;
  V2Extras v2;
  // Both stay true unless "generations" narrows them. Per-script rules are forced to first
  // generation only, whatever the source says.
  bool in_v1 = true, in_v2 = true;
};

struct SourceFunction {
  std::string name;
  const json *node = nullptr;  // the function's source object
  // 0 means that the function has no letter. build_v1 then does not hook it, and the source must
  // mark it as flagged instead.
  char letter = 0;
  bool flagged = false;
  // Kept as a digit character, not as a number: 3 in the source becomes '3' here.
  char param_flags = '0';
  char hook = '1';
};

struct SourceChain {
  std::string name;
  // Key 0 is accepted only together with always. Keys stop at INT32_MAX because build_v2 stores
  // them as signed 32-bit numbers.
  std::uint32_t key = 0;
  bool always = false;
  // Only identifiers that were found are added, so each index is in range. Several chains may list
  // the same rule; build_v2 then gives a function one record of it per listing, each with the
  // chain's own number.
  std::vector<std::size_t> rules;  // indices into the rules
};

// A scan condition of the second generation: which database of the function and what it confirms.
enum Field { kFlowField, kParamsField, kScriptField, kParam0Field, kParam1Field, kFieldCount };

// A confirmation runs anchored at the subject's start; when it can only match from there (flow
// patterns, prefixes, letters), the scanner's expression is anchored too, which keeps the scanner's
// databases small and quick to build without losing a hit.
struct Condition {
  // Also the index into the database and flag tables of build_v2. Together with confirm it
  // identifies a condition: within a function, two rules whose field and confirm are equal share
  // one bit and one scan pattern.
  Field field;
  std::string expression;  // given to the scanner (as the diagnostics show it)
  std::string confirm;     // run anchored at the subject's start
  bool at_start = false;   // the scanner matches expression only from the subject's start
  // The group keeps alternatives together. For a|b the scanner gets ^(?:a|b); without the group,
  // ^a|b would anchor the first alternative only.
  std::string scanned() const { return at_start ? "^(?:" + expression + ")" : expression; }
};

// ---- Diagnostics ----------------------------------------------------------------------------------

class Context {
 public:
  // The tree is borrowed and may be null, as it is when the source could not be read. Positions
  // then have to come from the caller, because at() and key_at() return an empty SourcePos.
  Context(std::string file, const SourceTree *tree) : file_(std::move(file)), tree_(tree) {}
  // Recording an error interrupts nothing. Readers go on to the next item where they can, and
  // compile_source tests failed() between its phases, so an error here is enough to keep the
  // databases from being built.
  void error(const std::string &item, const std::string &message, SourcePos pos = {}) {
    errors_.push_back({Diagnostic::kError, file_, pos.line, pos.column, item, message});
  }
  void warning(const std::string &item, const std::string &message, SourcePos pos = {}) {
    warnings_.push_back({Diagnostic::kWarning, file_, pos.line, pos.column, item, message});
  }
  SourcePos at(const json &v) const { return tree_ != nullptr ? tree_->at(v) : SourcePos{}; }
  SourcePos key_at(const json &v) const { return tree_ != nullptr ? tree_->key_at(v) : SourcePos{}; }
  bool failed() const { return !errors_.empty(); }
  // Moves the list out, so failed() says nothing useful afterwards. compile_source calls this as
  // its last step before returning.
  std::vector<Diagnostic> take() { return std::move(errors_); }
  std::vector<Diagnostic> take_warnings() { return std::move(warnings_); }

 private:
  std::string file_;
  const SourceTree *tree_;
  std::vector<Diagnostic> errors_, warnings_;
};

std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

// A PCRE compile check; "" when the pattern compiles, else the library's message and offset.
std::string pcre_problem(const std::string &regex) {
  // pcre_compile reads up to the first NUL, so it would judge a shorter pattern than the one that
  // is stored.
  if (regex.find('\0') != std::string::npos) return "holds a NUL byte";
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex.c_str(), 0, &error, &offset, nullptr);
  if (code == nullptr) return std::string(error != nullptr ? error : "does not compile") + " at offset " + std::to_string(offset);
  pcre_free(code);
  return "";
}

// True when regex (which compiles) matches the empty text.
bool matches_empty(const std::string &regex) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex.c_str(), 0, &error, &offset, nullptr);
  if (code == nullptr) return false;
  int ov[30];
  // The subject has length 0, so ^, $ and \z all hold at once: "x*" matches it and "x+" does not.
  // A negative result means no match or a failure of the matcher.
  const int rc = pcre_exec(code, nullptr, "", 0, 0, 0, ov, 30);
  pcre_free(code);
  return rc > 0;
}

// A scanner compile check of one expression, cached; "" when it is accepted.
std::string hs_problem(const std::string &expression) {
  // Lives as long as the process and is keyed by the expression alone, which works because the
  // flags and the mode are the same in each call. Conditions that many rules share are thus
  // compiled once. There is no lock, so callers on several threads have to take turns.
  static std::map<std::string, std::string> cache;
  if (auto it = cache.find(expression); it != cache.end()) return it->second;
  hs_database_t *db = nullptr;
  hs_compile_error_t *error = nullptr;
  std::string problem;
  if (hs_compile(expression.c_str(), kHsFlags, HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    problem = error != nullptr && error->message != nullptr ? error->message : "not accepted";
    // The message belongs to the error object, so it has been copied into problem before the
    // object is released here.
    hs_free_compile_error(error);
  } else {
    hs_free_database(db);
  }
  return cache.emplace(expression, problem).first->second;
}

// Each byte as \xHH: a literal that both regular-expression dialects read the same way.
std::string literal(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // unsigned char matters for bytes above 0x7f, which as a signed char could give a negative
  // index. Byte 0xe9 splits into 14 and 9 and becomes \xe9. The text "e|" becomes \x65\x7c, so its
  // bar is an ordinary byte and not an alternation.
  for (unsigned char c : s) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The anchored form of an unanchored search for regex: any text, then the pattern.
std::string unanchored(const std::string &regex) { return "(?s:.*?)(?:" + regex + ")"; }


// ---- JSON helpers ---------------------------------------------------------------------------------

class Reader {
 public:
  // node: the item's own value, where its messages point unless a field is named.
  Reader(Context &cx, std::string item, const json *node = nullptr) : cx_(cx), item_(std::move(item)), node_(node) {}
  const std::string &item() const { return item_; }
  void error(const std::string &m) { cx_.error(item_, m, node_ != nullptr ? cx_.at(*node_) : SourcePos{}); }
  void error_at(const json &where, const std::string &m) { cx_.error(item_, m, cx_.at(where)); }
  void warning_at(const json &where, const std::string &m) { cx_.warning(item_, m, cx_.at(where)); }
  // At field key of object j when it is there, else at j.
  void error_field(const json &j, const char *key, const std::string &m) {
    if (j.is_object() && j.contains(key))
      error_at(j.at(key), m);
    else
      error_at(j, m);
  }
  Context &context() { return cx_; }

  // Goes through all the keys before it answers, so two misspelled fields are both reported in one
  // run. It checks names only; the values are left to the typed readers below.
  bool object(const json &j, const std::set<std::string> &allowed) {
    if (!j.is_object()) {
      error_at(j, "must be an object");
      return false;
    }
    bool ok = true;
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!allowed.count(it.key())) {
        cx_.error(item_, "unknown field " + in_quotes(it.key()), cx_.key_at(it.value()));
        ok = false;
      }
    return ok;
  }

  // No value can mean that the field is absent or that it was wrong and has been reported. A
  // caller that has to tell the two apart tests contains() first, as read_rule does for
  // "param_suffix".
  std::optional<std::string> string(const json &j, const char *key, bool required = false) {
    if (!j.contains(key)) {
      if (required) error_at(j, std::string("field ") + in_quotes(key) + " is required");
      return std::nullopt;
    }
    const json &v = j.at(key);
    if (!v.is_string()) {
      error_at(v, std::string("field ") + in_quotes(key) + " must be a text");
      return std::nullopt;
    }
    std::string s = v.get<std::string>();
    if (s.find('\0') != std::string::npos) {
      error_at(v, std::string("field ") + in_quotes(key) + " holds a NUL byte");
      return std::nullopt;
    }
    return s;
  }

  // Both limits are inclusive. Callers often take value_or(0) from the result; after a bad value
  // that 0 is only a filler that lets reading go on, since the recorded error prevents the build.
  std::optional<std::int64_t> integer(const json &j, const char *key, std::int64_t lo, std::int64_t hi,
                                      bool required = false) {
    if (!j.contains(key)) {
      if (required) error_at(j, std::string("field ") + in_quotes(key) + " is required");
      return std::nullopt;
    }
    const json &v = j.at(key);
    if (!v.is_number_integer()) {
      error_at(v, std::string("field ") + in_quotes(key) + " must be a whole number");
      return std::nullopt;
    }
    const bool is_unsigned = v.is_number_unsigned();
    // A plain cast would turn a value above INT64_MAX negative, and it could then pass a range
    // that reaches below zero: 18446744073709551615 would become -1 and be accepted as a
    // signature. Clamped to INT64_MAX it fails the test against hi.
    const std::int64_t n = is_unsigned ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX))
                                       : v.get<std::int64_t>();
    if (n < lo || n > hi) {
      error_at(v, std::string("field ") + in_quotes(key) + " must lie in " + std::to_string(lo) + " to " + std::to_string(hi));
      return std::nullopt;
    }
    return n;
  }

  // An absent field and false are the same to the caller. A value of another type is reported and
  // then read as false.
  bool boolean(const json &j, const char *key) {
    if (!j.contains(key)) return false;
    if (!j.at(key).is_boolean()) {
      error_at(j.at(key), std::string("field ") + in_quotes(key) + " must be true or false");
      return false;
    }
    return j.at(key).get<bool>();
  }

  // All or nothing: one bad item discards the whole list. Callers can therefore use an index into
  // the result as an index into the source list as well. An empty list comes back as an empty
  // vector, not as no value.
  std::optional<std::vector<std::string>> strings(const json &j, const char *key, bool nonempty_items = true) {
    if (!j.contains(key)) return std::nullopt;
    const json &v = j.at(key);
    if (!v.is_array()) {
      error_at(v, std::string("field ") + in_quotes(key) + " must be a list of texts");
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto &e : v) {
      // The order of the tests matters, since get<std::string>() throws on a value that is not a
      // string and read_source runs outside the try block of compile_source.
      if (!e.is_string() || e.get<std::string>().find('\0') != std::string::npos ||
          (nonempty_items && e.get<std::string>().empty())) {
        error_at(e, std::string("field ") + in_quotes(key) + " must hold only non-empty texts");
        return std::nullopt;
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }

 private:
  Context &cx_;
  std::string item_;
  const json *node_;
};

// A text test object: {"pattern": R} | {"prefix": P} | {"suffix": S} | {"letter": L}, with the
// kinds the field allows.
std::optional<TextTest> read_test(Reader &r, const json &j, const char *field, std::initializer_list<TextTest::Kind> kinds) {
  // Maps the key in the source to the kind. The names in the error message come from the same
  // table, so a new kind needs one more row here and has to be allowed by the callers that want
  // it.
  static const std::pair<const char *, TextTest::Kind> names[] = {
      {"pattern", TextTest::kPattern}, {"prefix", TextTest::kPrefix}, {"suffix", TextTest::kSuffix}, {"letter", TextTest::kLetter}};
  std::set<std::string> allowed;
  std::string list;
  for (const auto &[n, k] : names)
    if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) {
      allowed.insert(n);
      list += (list.empty() ? "" : ", ") + in_quotes(n);
    }
  const std::string what = std::string("field ") + in_quotes(field);
  // The size is tested before begin() is used, because an empty object has no first member to look
  // at.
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
  // The key has passed the allowed set, which was filled from this same table, so one row is sure
  // to match and the default kind cannot stand for an unknown key.
  for (const auto &[n, k] : names)
    if (key == n) test.kind = k;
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
    // Counts bytes, not characters: a letter that takes two bytes in UTF-8 is refused, because the
    // rest of the code compares and stores text[0] alone.
    if (test.text.size() != 1) {
      r.error_at(j.begin().value(), what + ": a letter is exactly one byte");
      return std::nullopt;
    }
  } else if (test.text.empty()) {
    r.error_at(j.begin().value(), what + ": " + in_quotes(key) + " must not be empty");
    return std::nullopt;
  }
  return test;
}

// A false-positive list: [{"script": ENDING, "patterns": [REGEX | {"empty": true}, ...]}, ...].
bool read_false_positives(Reader &r, const json &j, rdb::FalsePositives *out) {
  // Stops at the first problem and may leave the entries read so far in out. They are never built,
  // since an error has been recorded by then.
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
      if (p.is_object() && p.size() == 1 && p.contains("empty") && p.at("empty") == true) {
        items.push_back(rdb::text_only("A"));  // the marker of an item that matches only the empty text
        continue;
      }
      if (!p.is_string() || p.get<std::string>().empty()) {
        r.error_at(p, "false-positive patterns are non-empty texts or {\"empty\": true}");
        return false;
      }
      std::string regex = p.get<std::string>();
      if (std::string problem = pcre_problem(regex); !problem.empty()) {
        r.error_at(p, "false-positive pattern /" + regex + "/ does not compile: " + problem);
        return false;
      }
      // A stored text starting with "A" is the empty-text marker: keep a real pattern from reading so.
      if (regex[0] == 'A') regex = "(?:)" + regex;
      items.push_back(rdb::compiled(regex));
    }
    out->lists.emplace_back(*script, std::move(items));
  }
  return true;
}

// object() checks rules against this set, so a new field that read_rule handles has to be listed
// here too, or each rule that uses it is refused. Fields that do not suit a kind of rule are still
// listed; they get a more precise message further down.
const std::set<std::string> kRuleFields = {
    "id", "name", "level", "type", "flow", "param", "param0", "param1", "param_suffix", "script", "functions",
    "mail", "file", "param_set", "false_positives", "mark", "flags", "domain_blacklisted", "parameter_excluded",
    "parameter_not_excluded", "script_not_excluded", "unless_read_mode", "generations"};

// Reads one rule; script_rule is true for a per-script rule (first-generation record only).
std::optional<SourceRule> read_rule(Context &cx, const json &j, std::size_t index, bool script_rule,
                                    const std::string &prefix) {
  // The position in the list names the rule until an identifier is seen. That identifier is shown
  // as it stands in the source, even if it turns out to be out of range, so that the message can
  // be matched to the text.
  std::string where = prefix + "rule #" + std::to_string(index + 1);
  if (j.is_object() && j.contains("id") && j.at("id").is_number_integer())
    where = prefix + "rule " + j.at("id").dump();
  Reader r(cx, where, &j);
  if (!r.object(j, kRuleFields)) return std::nullopt;
  SourceRule rule;
  rule.where = where;
  rule.node = &j;
  const auto id = r.integer(j, "id", 1, INT32_MAX, true);
  // Two sorts of problem are told apart from here on. Those that leave no usable rule return
  // nothing; the others are only recorded, so the remaining fields are still checked in the same
  // run.
  if (!id) return std::nullopt;
  rule.id = static_cast<std::uint32_t>(*id);
  rule.name = r.string(j, "name");
  if (script_rule && j.contains("level")) r.error_field(j, "level", "per-script rules have no level (every one is tried)");
  rule.level = static_cast<std::int32_t>(r.integer(j, "level", INT32_MIN, INT32_MAX).value_or(0));
  rule.type = static_cast<std::int32_t>(r.integer(j, "type", INT32_MIN, INT32_MAX).value_or(0));
  rule.flags = static_cast<std::int32_t>(r.integer(j, "flags", 0, 15).value_or(0));
  if (!j.contains("flow")) {
    r.error("field \"flow\" is required (every rule tests the flow)");
    return std::nullopt;
  }
  auto flow = read_test(r, j.at("flow"), "flow", {TextTest::kPattern, TextTest::kPrefix, TextTest::kLetter});
  if (!flow) return std::nullopt;
  rule.flow = *flow;
  const std::pair<const char *, std::optional<TextTest> *> params[] = {
      {"param", &rule.param}, {"param0", &rule.param0}, {"param1", &rule.param1}};
  for (const auto &[key, slot] : params)
    if (j.contains(key)) {
      *slot = read_test(r, j.at(key), key, {TextTest::kPattern, TextTest::kPrefix});
      if (!*slot) return std::nullopt;
    }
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
  rule.functions = r.strings(j, "functions");
  if (rule.functions && rule.functions->empty()) r.error_field(j, "functions", "field \"functions\" must not be an empty list");
  rule.mail = r.boolean(j, "mail");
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
  rule.v2.domain = r.boolean(j, "domain_blacklisted");
  rule.v2.param_excluded = r.boolean(j, "parameter_excluded");
  rule.v2.param_not_excluded = r.boolean(j, "parameter_not_excluded");
  rule.v2.script_not_excluded = r.boolean(j, "script_not_excluded");
  rule.v2.not_read_mode = r.boolean(j, "unless_read_mode");
  if (j.contains("generations")) {
    auto gens = r.strings(j, "generations");
    if (gens) {
      // The names are looked up before they are checked. A list with only "v3" leaves both members
      // false and yields two errors: one for the unknown name and one for naming no generation.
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
    // Each field that does not belong is reported at its own position, so a mail rule with "param"
    // and "script" gets two messages. The presence values are worked out by the caller from the
    // parsed rule.
    for (const auto &[name, present] : fields)
      if (present) r.error_field(j, name, std::string("a ") + kind + " rule does not test " + in_quotes(name) + "; remove it");
  };
  if (rule.mail && rule.file_mode != 0) r.error("a rule is either a mail rule or a file rule, not both");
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
  // This has to come before the check of the script pattern below: it clears in_v2, and that check
  // concerns second-generation rules only.
  if (script_rule) {
    if (rule.v2.any()) r.error("per-script rules are first-generation records: second-generation conditions do not apply");
    if (j.contains("generations")) r.error_field(j, "generations", "per-script rules serve both generations; \"generations\" does not apply");
    rule.in_v1 = true;
    rule.in_v2 = false;
  }
  // Only patterns need this. A script suffix has at least one byte, so it cannot match an empty
  // name. As an example, "(?:a)?" matches the empty text and is refused, while "a" passes.
  if (rule.in_v2 && rule.script && rule.script->kind == TextTest::kPattern && matches_empty(rule.script->text))
    r.error_field(j, "script", "script pattern /" + rule.script->text +
            "/ matches an empty script name, which the second generation never scans; make it need at least one byte");
  return rule;
}

// ---- First-generation records ---------------------------------------------------------------------

rdb::Rule v1_rule(const SourceRule &s) {
  rdb::Rule r;
  r.rule_id = s.id;
  r.rule_name = s.name;
  // flow_match tells which of the three members holds the test: 0 for flow_pattern, 1 for
  // flow_prefix, 2 for flow_letter. The other two keep their initial values.
  switch (s.flow.kind) {
    case TextTest::kPattern:
      r.flow_match = 0;
      r.flow_pattern = rdb::compiled(s.flow.text);
      break;
    case TextTest::kPrefix:
      r.flow_match = 1;
      r.flow_prefix = s.flow.text;
      break;
    default:
      r.flow_match = 2;
      r.flow_letter = s.flow.text[0];
      break;
  }
  // A default Matcher stands for a missing test. Anything that is not a pattern is a prefix here,
  // because read_rule allows only those two kinds for parameters.
  auto matcher = [](const std::optional<TextTest> &t) {
    if (!t) return rdb::Matcher{};
    return t->kind == TextTest::kPattern ? rdb::regex_test(t->text) : rdb::prefix_test(t->text);
  };
  r.param_test = matcher(s.param);
  r.param0_test = matcher(s.param0);
  r.param1_test = matcher(s.param1);
  r.param_suffix = s.param_suffix;
  // script_test_kind is 1 for a suffix and 2 for a pattern, and without a script test it keeps its
  // initial value. The pattern is handed over as text, whereas the flow pattern goes through
  // rdb::compiled.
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
  // The list and functions_only are set together. A rule without a list leaves both at their
  // initial values, which is how "not limited" is told from a list.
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

// ---- Second-generation records --------------------------------------------------------------------

// The scan conditions of a rule, in a fixed order.
std::vector<Condition> v2_conditions(const SourceRule &s) {
  // check_v2_patterns calls this, and build_v2 calls it twice over, for the shared bits and for
  // each function. The result has to depend on the rule alone: if confirm differed between calls,
  // the lookup of a shared bit would miss.
  std::vector<Condition> out;
  switch (s.flow.kind) {
    case TextTest::kPattern:
      out.push_back({kFlowField, s.flow.text, s.flow.text, true});  // flow patterns are anchored in both
      break;
    default:  // a prefix or letter: the literal, anchored by the confirmation
      out.push_back({kFlowField, literal(s.flow.text), literal(s.flow.text), true});
      break;
  }
  // A pattern may match anywhere, so its confirmation first skips any text: "foo" is confirmed by
  // (?s:.*?)(?:foo). A prefix needs no skipping, and its last argument of true anchors the
  // scanner's expression as well.
  auto param = [&](Field f, const std::optional<TextTest> &tt) {
    if (!tt) return;
    if (tt->kind == TextTest::kPattern)
      out.push_back({f, tt->text, unanchored(tt->text)});
    else
      out.push_back({f, literal(tt->text), literal(tt->text), true});
  };
  param(kParamsField, s.param);
  // \z is the very end of the subject, where $ would also accept a position before a final
  // newline. The suffix shares the parameters database with the param test, but it is a condition
  // of its own, so a rule with both needs two bits.
  if (s.param_suffix) out.push_back({kParamsField, literal(*s.param_suffix) + "\\z", unanchored(literal(*s.param_suffix) + "\\z")});
  param(kParam0Field, s.param0);
  param(kParam1Field, s.param1);
  if (s.script) {
    // A script suffix and a script pattern come out in the same form, an expression that is
    // searched for anywhere; the suffix is simply tied to the end by \z.
    const std::string p = s.script->kind == TextTest::kPattern ? s.script->text : literal(s.script->text) + "\\z";
    out.push_back({kScriptField, p, unanchored(p)});
  }
  return out;
}

// Gathers the second-generation description while build_v2 walks the functions. Confirmations are
// shared across the whole database, while the bits they set are numbered per function.
struct V2Builder {
  t::PdDatabase db;
  // One past the highest condition bit in use in any function, and never below kFirstFreeBit. The
  // size of the bitset is derived from it.
  unsigned max_bit = kFirstFreeBit;
  std::map<std::string, std::uint32_t> confirm_ids;  // "bit:pattern" -> identifier (shared confirmations)

  // The identifier is the position in db.confirms, so entries may only be appended; removing or
  // sorting them would make the identifiers already handed out point at other patterns.
  std::uint32_t confirm(std::uint32_t bit, const std::string &pattern) {
    // The bit is part of the key because a confirmation records which bit it sets: the same
    // pattern under bits 16 and 20 needs two entries. The digits end at the first colon, so colons
    // in the pattern cannot make two keys collide.
    const std::string key = std::to_string(bit) + ":" + pattern;
    if (auto it = confirm_ids.find(key); it != confirm_ids.end()) return it->second;
    t::PdConfirm c;
    c.bit = bit;
    c.pattern = pattern;
    db.confirms.emplace_back(c);
    const auto id = static_cast<std::uint32_t>(db.confirms.size() - 1);
    confirm_ids.emplace(key, id);
    return id;
  }
};

// A mail rule is decided by the fixed list alone. A file rule without a function list falls
// through to true, like any other unlimited rule, and so enters each function's rule list.
bool applies_to(const SourceRule &r, const std::string &function) {
  if (r.mail)
    return std::find(std::begin(kMailFunctions), std::end(kMailFunctions), function) != std::end(kMailFunctions);
  if (r.functions) return std::find(r.functions->begin(), r.functions->end(), function) != r.functions->end();
  return true;
}

// ---- The whole source -----------------------------------------------------------------------------

struct Source {
  // Borrowed, like the node pointers below it; it serves to find the position of exclude patterns,
  // which have no object of their own.
  const json *root = nullptr;
  std::int32_t signature = 0;
  std::vector<SourceFunction> functions;
  std::optional<std::string> read_mode_function;
  std::vector<SourceChain> chains;
  std::vector<SourceRule> rules;
  std::vector<std::string> targets, domains, exclude;
  std::vector<rdb::ParamPattern> param_patterns;
  rdb::FalsePositives fp;
  std::vector<t::WhitelistEntry> whitelist;
  std::vector<std::pair<std::string, std::vector<SourceRule>>> script_rules;
};

const std::set<std::string> kTopFields = {"signature", "functions", "read_mode_function", "chains", "rules",
                                          "targets", "domains", "parameter_patterns", "false_positives",
                                          "whitelist", "exclude", "script_rules"};

// The sections are read in order of dependence. Rules check their function names against the
// functions, chains look up rules, and the whitelist comes after the per-script rules because it
// may name their identifiers too. Moving a section up would make valid references look unknown.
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
        if (auto letter = r.string(f, "letter")) {
          const json &at = f.at("letter");
          // A bar ends each entry of a flow, as the "\|" in flow patterns shows, so a function
          // that had it as its letter could not be told from the separator.
          if (letter->size() != 1 || (*letter)[0] == '|') {
            r.error_at(at, "field \"letter\" is exactly one byte other than \"|\"");
          } else if (std::isupper(static_cast<unsigned char>((*letter)[0]))) {
            // A check marks a flow entry by upper-casing its letter: an upper-case letter would read as a marked one.
            r.error_at(at, "letter " + in_quotes(*letter) + " is upper case, which the engine uses to mark flow entries; use " +
                               in_quotes(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>((*letter)[0]))))) +
                               " or another byte that is not an upper-case letter");
          } else if (auto [it, fresh] = letters.emplace((*letter)[0], src->functions.size()); !fresh) {
            // The stored index is the one the earlier function received when it was appended. It
            // can be taken ahead of the append because nothing between the two skips the function,
            // and its node is set by then too.
            const SourceFunction &other = src->functions[it->second];
            const SourcePos op = cx.at(other.node->at("letter"));
            r.error_at(at, "letter " + in_quotes(*letter) + " is already the letter of function " + in_quotes(other.name) +
                               " (line " + std::to_string(op.line) + "); give each function its own letter");
          } else {
            fn.letter = (*letter)[0];
          }
        }
        fn.flagged = r.boolean(f, "flagged");
        fn.param_flags = static_cast<char>('0' + r.integer(f, "param_flags", 0, 9).value_or(0));
        if (auto hook = r.string(f, "hook")) {
          if (hook->size() != 1) r.error_field(f, "hook", "field \"hook\" is exactly one byte");
          else fn.hook = (*hook)[0];
        }
        // Looks at the field and not at fn.letter, so a letter that was refused above does not
        // bring a second message about a missing one.
        if (!f.contains("letter") && !fn.flagged) r.error("a function needs a \"letter\", or \"flagged\": true");
        if (!function_names.insert(fn.name).second) r.error_field(f, "name", "the function is given twice");
        fn.node = &f;
        src->functions.push_back(fn);
      }
  }
  if (auto rm = top.string(j, "read_mode_function")) {
    if (!function_names.count(*rm)) top.error_field(j, "read_mode_function", "\"read_mode_function\" " + in_quotes(*rm) + " is not among the functions");
    src->read_mode_function = rm;
  }

  // Rules.
  std::map<std::uint32_t, const json *> ids;  // every rule identifier -> the rule that has it
  // Holds the rules under "rules" only, so a chain cannot name a per-script rule. The map ids
  // holds both sorts, which makes identifiers unique across them and lets the whitelist name
  // either.
  std::map<std::uint32_t, std::size_t> chain_rule_index;
  // Identifiers of rules that could not be read. Kept in 64 bits because such an identifier may
  // itself be the problem, by being too large or negative.
  std::set<std::int64_t> broken_ids;
  // False for a rule whose identifier is taken: it is reported once, here, and left out.
  auto check_rule = [&](const SourceRule &r) {
    Reader rr(cx, r.where, r.node);
    if (auto [it, fresh] = ids.emplace(r.id, r.node); !fresh) {
      rr.error_field(*r.node, "id", "identifier " + std::to_string(r.id) + " is already used by the rule at line " +
                                        std::to_string(cx.at(*it->second).line) + "; give this rule an identifier of its own");
      return false;
    }
    if (r.functions) {
      // The parsed list and the source list have the same length and order, as strings() keeps all
      // items or none, so k points at the same name in both.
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
          // A rule with a taken identifier is skipped before it gets an index. The index recorded
          // next is the size before the append, which is the place the rule then takes.
          if (!check_rule(*r)) continue;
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
        if (ch.key == 0 && !ch.always) r.error_field(c, "key", "a chain with key 0 is walked only when \"always\" is true");
        if (!c.contains("rules") || !c.at("rules").is_array()) {
          r.error("field \"rules\" must be a list of rule identifiers");
          continue;
        }
        // A bad entry is left out and the rest of the list is still checked, so a chain with three
        // wrong identifiers brings three messages.
        for (const auto &id : c.at("rules")) {
          if (!id.is_number_integer()) {
            r.error_at(id, "field \"rules\" must hold rule identifiers");
            continue;
          }
          const std::int64_t n = id.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(id.get<std::uint64_t>(), INT64_MAX))
                                                         : id.get<std::int64_t>();
          // The range is tested before narrowing to 32 bits. Otherwise 4294967297 would wrap to 1
          // and silently link the rule with identifier 1.
          auto it = n > 0 && n <= INT32_MAX ? chain_rule_index.find(static_cast<std::uint32_t>(n)) : chain_rule_index.end();
          if (it == chain_rule_index.end()) {
            if (!broken_ids.count(n)) r.error_at(id, "rule " + std::to_string(n) + " is not among the rules");
            continue;
          }
          ch.rules.push_back(it->second);
          linked[it->second] = true;
        }
        src->chains.push_back(std::move(ch));
      }
  }
  // This stays a warning, since an unlinked rule does no harm to the build: build_v1 still stores
  // it, while build_v2 reaches rules through the chains and so leaves it out.
  for (std::size_t i = 0; i < src->rules.size(); ++i)
    if (!linked[i])
      Reader(cx, src->rules[i].where, src->rules[i].node)
          .warning_at(*src->rules[i].node, "the rule is linked from no chain, so no check ever tries it; list its identifier in a chain's \"rules\"");

  // Database-wide lists.
  if (auto v = top.strings(j, "targets")) src->targets = *v;
  if (auto v = top.strings(j, "domains")) src->domains = *v;
  if (auto v = top.strings(j, "exclude")) src->exclude = *v;
  // The same index works for src->exclude and for the source list, because an unusable list leaves
  // src->exclude empty and the loop does not run.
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
        // An empty pattern compiles without complaint, so it has to be refused by a test of its
        // own.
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
        if (!scripts.insert(*script).second) r.error("the script is given twice");
        if (!s.contains("rules") || !s.at("rules").is_array() || s.at("rules").empty()) {
          r.error("field \"rules\" must be a non-empty list of rules");
          continue;
        }
        std::vector<SourceRule> rules;
        for (std::size_t k = 0; k < s.at("rules").size(); ++k)
          if (auto rule = read_rule(cx, s.at("rules")[k], k, true, item + ", ")) {
            // The answer can be ignored here. No index is kept for per-script rules, and a taken
            // identifier has recorded an error that stops the build.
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
          if (e.name.empty()) {
            r.error("the global entry (empty script) cannot exempt \"all\" rules");
            continue;
          }
          // No listed identifier can be mistaken for this marker, because the list below accepts
          // only values from 1 up.
          e.rule_ids = {0};  // an entry whose first identifier is 0 exempts the whole script
        } else if (ids_json.is_array() && !ids_json.empty()) {
          bool ok = true;
          for (const auto &id : ids_json) {
            // An identifier out of range ends the list, while an unknown one only spoils the entry
            // and lets the loop go on, so several unknown identifiers are reported together.
            if (!id.is_number_integer() || id.get<std::int64_t>() < 1 || id.get<std::int64_t>() > INT32_MAX) {
              r.error_at(id, "rule identifiers lie in 1 to 2147483647");
              ok = false;
              break;
            }
            const auto n = static_cast<std::uint32_t>(id.get<std::int64_t>());
            if (!ids.count(n)) {
              if (!broken_ids.count(n)) r.error_at(id, "rule " + std::to_string(n) + " is not among the rules");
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
    // First-generation records carry none of these conditions, so a rule kept out of the second
    // generation needs no list behind them. Per-script rules are not looked at, as read_rule
    // refuses such conditions there.
    if (!r.in_v2) continue;
    if (r.v2.domain && src->domains.empty()) rr.error("\"domain_blacklisted\" needs a \"domains\" list");
    if ((r.v2.param_excluded || r.v2.param_not_excluded || r.v2.script_not_excluded) && src->exclude.empty())
      rr.error("the exclude-pattern conditions need an \"exclude\" list");
    if (r.v2.not_read_mode && !src->read_mode_function) rr.error("\"unless_read_mode\" needs a \"read_mode_function\"");
  }
}

// ---- Warnings: rules that never fire, and shapes the two generations decide differently ----------

// The letter a flow test demands of the newest call, when it spells one out: a letter, a prefix, or
// a pattern that begins with a plain byte and "\|".
std::optional<char> newest_letter(const TextTest &t) {
  // Safe to index, since read_test refuses empty texts. For patterns, "e\|b\|" yields 'e', while
  // "[eE]\|" yields nothing, and callers then treat the letter as not known.
  if (t.kind != TextTest::kPattern) return t.text[0];
  const std::string &p = t.text;
  if (p.size() >= 3 && std::isalnum(static_cast<unsigned char>(p[0])) && p[1] == '\\' && p[2] == '|') return p[0];
  return std::nullopt;
}

// The bytes a flow test looks for, literally: first whether the newest call's letter is among
// them, then those it looks for further back (or anywhere, for a pattern). A pattern that ignores
// case ("(?i)") looks for none, since marking does not change what it matches.
void flow_test_letters(const TextTest &t, std::set<char> *newest, std::set<char> *older) {
  if (t.kind == TextTest::kLetter) {
    newest->insert(t.text[0]);
    return;
  }
  if (t.kind == TextTest::kPrefix) {
    // For the prefix "e|b|", 'e' goes to newest and 'b' to older; the bars are separators and are
    // skipped.
    for (std::size_t i = 0; i < t.text.size(); ++i)
      if (t.text[i] != '|') (i == 0 ? newest : older)->insert(t.text[i]);
    return;
  }
  const std::string &p = t.text;
  if (p.find("(?i") != std::string::npos) return;
  // Take "e\|(?:[^|]\|){0,3}b\|" as an example. 'e' goes to newest and the scan starts behind it.
  // The escape and the group are passed over, the digits 0 and 3 are ignored because they stand in
  // braces, and 'b' ends up in older.
  const std::optional<char> first = newest_letter(t);
  if (first) newest->insert(*first);
  // Digits in a quantifier are not flow letters, so nothing is collected while this is above zero.
  // It is held at zero or more, so that a closing brace without an opening one cannot upset the
  // count.
  int braces = 0;
  for (std::size_t i = first ? 1 : 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      ++i;  // an escape: "\|", "\d" ... are not letters of the flow
    } else if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      while (i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1])) == 0 && p[i + 1] != ')') ++i;
      while (i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1])) != 0) ++i;  // inline options
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      braces = std::max(0, braces - 1);
    } else if (braces == 0 && std::isalnum(c)) {
      older->insert(static_cast<char>(c));
    }
  }
  // A letter whose upper-case form the pattern also names (as in "[kK]") is taken in either case.
  for (auto it = older->begin(); it != older->end();)
    it = std::islower(static_cast<unsigned char>(*it)) && older->count(static_cast<char>(std::toupper(static_cast<unsigned char>(*it))))
             ? older->erase(it)
             : std::next(it);
}

std::string letter_text(char c) { return in_quotes(std::string(1, c)); }

// Runs only on a source without errors, so each rule has a "flow" field and fields looked up with
// at() are there. It adds warnings and no errors, and therefore cannot stop a build.
void warn_rule_shapes(Context &cx, const Source &src) {
  std::map<char, std::string> letter_function;
  std::map<std::string, char> function_letter;
  for (const auto &f : src.functions) {
    if (f.letter != 0) letter_function.emplace(f.letter, f.name);
    // Functions without a letter are entered with 0, so a lookup can tell a known function that
    // has no letter from a name that is not among the functions.
    function_letter.emplace(f.name, f.letter);
  }
  // Holds addresses into src, which does not change here. The markers below use addresses of the
  // same rules, so comparing pointers is enough to tell whether a rule would be warned about
  // itself.
  std::vector<const SourceRule *> all;
  for (const auto &r : src.rules) all.push_back(&r);
  for (const auto &[script, rules] : src.script_rules)
    for (const auto &r : rules) all.push_back(&r);

  // Rules that can never fire: their flow test needs a newest call that no hooked function makes,
  // or that none of the functions they are limited to makes.
  for (const SourceRule *r : all) {
    Reader rr(cx, r->where, r->node);
    const std::optional<char> need = newest_letter(r->flow);
    if (!need) continue;
    if (!letter_function.count(*need)) {
      rr.warning_at(r->node->at("flow"), "the flow test needs a newest call of letter " + letter_text(*need) +
                                             ", which no function has, so the rule never fires; use the letter of one of the functions");
      continue;
    }
    if (!r->functions || r->mail || r->file_mode != 0) continue;
    // One listed function that can make the needed call is enough to drop the warning, and so is
    // one whose letter is not known. The message therefore appears only if each listed function
    // has a different letter.
    bool can = false;
    std::string letters;
    for (const auto &name : *r->functions) {
      auto it = function_letter.find(name);
      if (it == function_letter.end() || it->second == 0 || it->second == *need) can = true;  // unknown: warned above
      else letters += (letters.empty() ? "" : ", ") + in_quotes(name) + " (" + letter_text(it->second) + ")";
    }
    if (!can)
      rr.warning_at(r->node->at("flow"), "the flow test needs a newest call of letter " + letter_text(*need) + " (" +
                                             in_quotes(letter_function[*need]) + "), but the rule applies only to " + letters +
                                             ", so it never fires; make the flow test start with the letter of a listed function");
  }

  // What each generation leaves out of a rule compiled into both.
  struct OneGeneration {
    const char *field;
    bool present;
    bool first;  // tested by the first generation only (else by the second only)
  };
  for (const auto &r : src.rules) {
    // A rule kept to one generation cannot disagree with itself in the other, so only rules
    // compiled into both are examined.
    if (!r.in_v1 || !r.in_v2) continue;
    Reader rr(cx, r.where, r.node);
    // The names double as keys for r.node->at(), which throws on a missing key. That holds up
    // because each presence value can be true only if the source gave the field.
    const OneGeneration fields[] = {{"param_set", !r.param_set.empty(), true},
                                    {"flags", r.flags != 0, true},
                                    {"false_positives", !r.fp.lists.empty(), true},
                                    {"domain_blacklisted", r.v2.domain, false},
                                    {"parameter_excluded", r.v2.param_excluded, false},
                                    {"parameter_not_excluded", r.v2.param_not_excluded, false},
                                    {"script_not_excluded", r.v2.script_not_excluded, false},
                                    {"unless_read_mode", r.v2.not_read_mode, false}};
    for (const auto &f : fields)
      if (f.present) {
        const std::string one = f.first ? "first" : "second", other = f.first ? "second" : "first";
        rr.warning_at(r.node->at(f.field), std::string("\"") + f.field + "\" is tested by the " + one + " generation only: the " +
                                                other + " generation's rule matches without it, so the generations can disagree; "
                                                "add \"generations\": [\"" + (f.first ? "v1" : "v2") + "\"] to keep the rule to the " +
                                                one + " generation, or remove the field");
      }
  }

  // Marking: a matching rule upper-cases the newest flow entry, in the first generation when it has
  // a parameter set or "mark" (and is neither a mail nor a file rule), in the second when it depends
  // on a parameter condition (mail, file, domain, exclude-pattern or read-mode conditions). A rule
  // marked by one generation only leaves a later flow test that looks for that letter seeing it in
  // one case in one generation and in the other case in the other.
  struct Marker {
    const SourceRule *rule;
    std::set<char> letters;
    bool first_only;  // marks in the first generation alone (else in the second alone)
  };
  std::vector<Marker> markers;
  for (const auto &r : src.rules) {
    const bool marks1 = r.in_v1 && !r.mail && r.file_mode == 0 && (!r.param_set.empty() || r.mark != 0);
    const bool marks2 = r.in_v2 && (r.mail || r.file_mode != 0 || r.v2.domain || r.v2.param_excluded ||
                                    r.v2.param_not_excluded || r.v2.not_read_mode);
    // A rule that marks in both generations, or in neither, leaves the flow in the same state in
    // both, so there is nothing to warn about.
    if (marks1 == marks2) continue;
    Marker m{&r, {}, marks1};
    // Collects the letters the rule may upper-case, from the narrowest source there is: the mail
    // functions, the rule's own list, the letter its flow demands, and failing all these the
    // letters of all functions.
    if (r.mail) {
      for (const char *f : kMailFunctions)
        if (auto it = function_letter.find(f); it != function_letter.end() && it->second != 0) m.letters.insert(it->second);
    } else if (r.functions) {
      for (const auto &f : *r.functions)
        if (auto it = function_letter.find(f); it != function_letter.end() && it->second != 0) m.letters.insert(it->second);
    } else if (auto l = newest_letter(r.flow)) {
      m.letters.insert(*l);
    } else {
      for (const auto &entry : letter_function) m.letters.insert(entry.first);
    }
    // A letter demanded by the flow narrows the set further. A rule for functions with letters 'e'
    // and 'b' whose flow begins with "e\|" can mark only 'e'. If none of its functions has the
    // demanded letter, the set becomes empty and the rule is no marker.
    if (auto l = newest_letter(r.flow); l && !r.mail) m.letters = m.letters.count(*l) ? std::set<char>{*l} : std::set<char>{};
    if (!m.letters.empty()) markers.push_back(std::move(m));
  }
  // The first two markers of each letter, in source order: enough to name one other than the rule itself.
  std::map<char, std::vector<const Marker *>> by_letter;
  // by_letter keeps addresses of elements of markers, so nothing may be added to that vector from
  // here on; growing it could move them.
  for (const Marker &m : markers)
    for (char l : m.letters)
      if (auto &list = by_letter[l]; list.size() < 2) list.push_back(&m);
  for (const SourceRule *q : all) {
    std::set<char> newest, older;
    flow_test_letters(q->flow, &newest, &older);
    // Ends up as the earliest matching marker in source order. All markers lie in one vector, so
    // comparing their addresses compares their positions, and a rule gets one warning at most.
    const Marker *found = nullptr;
    char hit = 0;
    for (const auto &[l, list] : by_letter)
      for (const Marker *m : list)
        // In the second generation marking ends the check; in the first a vetoed match marks and the walk goes on.
        if (m->rule != q && (older.count(l) || (m->first_only && newest.count(l))) && (found == nullptr || m < found)) {
          found = m;
          hit = l;
        }
    if (found == nullptr) continue;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(hit)));
    Reader(cx, q->where, q->node)
        .warning_at(q->node->at("flow"),
                    "the flow test looks for letter " + letter_text(hit) + ", which " + found->rule->where + " (line " +
                        std::to_string(cx.at(*found->rule->node).line) + ") upper-cases when it matches in the " +
                        (found->first_only ? "first" : "second") +
                        " generation only, so the two generations can give this rule different verdicts; accept both cases, e.g. [" +
                        std::string(1, hit) + up + "] in a pattern");
  }
}

// Second-generation scan patterns that the scanner must accept.
void check_v2_patterns(Context &cx, const Source &src, const Progress &progress) {
  // Takes the expressions from v2_conditions, as build_v2 does, so the scanner is asked about the
  // very texts it will be given later. A refusal can be tied here to a rule and its place in the
  // source.
  for (std::size_t ri = 0; ri < src.rules.size(); ++ri) {
    const SourceRule &r = src.rules[ri];
    if (progress) progress("checking the second-generation patterns", ri, src.rules.size());
    if (!r.in_v2) continue;
    for (const auto &c : v2_conditions(r)) {
      if (std::string p = hs_problem(c.scanned()); !p.empty())
        Reader(cx, r.where, r.node).error("pattern /" + c.expression + "/ is not accepted by the second-generation scanner: " + p);
      else if (std::string q = pcre_problem(c.confirm); !q.empty())
        Reader(cx, r.where, r.node).error("pattern /" + c.expression + "/ cannot be confirmed: " + q);
    }
  }
  // These patterns already passed PCRE in read_source and only the scanner's view is open. Domains
  // need no such check, since build_v2 turns them into escaped literals.
  for (std::size_t i = 0; i < src.exclude.size(); ++i)
    if (std::string p = hs_problem(src.exclude[i]); !p.empty())
      Reader(cx, "exclude pattern #" + std::to_string(i + 1), &src.root->at("exclude")[i])
          .error("pattern /" + src.exclude[i] + "/ is not accepted by the second-generation scanner: " + p);
}

std::string build_v2(const Source &src, const Progress &progress) {
  V2Builder b;
  b.db.signature = src.signature;
  b.db.first_confirmed_id = 0;  // every hit is confirmed by its regular expression
  // The negated conditions hold until a test says otherwise. With their bits set from the start, a
  // rule that requires one is not held up in a function for which that test is not switched on.
  b.db.initial_bits = {kBitScriptFallback, kBitParamNotExcluded, kBitScriptNotExcluded, kBitNotReadMode};
  for (const auto &c : src.chains) b.db.chains.push_back({static_cast<std::int32_t>(c.key), c.always ? 1 : 0});

  if (!src.exclude.empty()) {
    t::PdHsDatabase ex;
    // Bit 0 belongs to no rule condition: the fixed bits begin at 1 and the numbered ones at
    // kFirstFreeBit. The confirmation searches anywhere in the subject, as unanchored() adds the
    // leading skip.
    for (const auto &p : src.exclude) ex.patterns.push_back({p, b.confirm(0, unanchored(p)), kHsFlags});
    b.db.exclude = ex;
  }
  if (!src.domains.empty()) {
    t::PdHsDatabase dom;
    // The scanner's expression is tied to the end only, so it also reports a longer subject that
    // ends in the entry. The confirmation runs from the subject's start to \z and so accepts only
    // a subject equal to the entry.
    for (const auto &d : src.domains) dom.patterns.push_back({literal(d) + "\\z", b.confirm(0, literal(d) + "\\z"), kHsFlags});
    b.db.domain = dom;
  }

  // Conditions of the rules checked for every function take the same bits in every function, so
  // that such a rule's record is the same in each function's list and is stored once; the other
  // conditions are numbered per function after them. A function's bits are those of its own rules
  // either way, so no bitset grows.
  std::map<std::pair<int, std::string>, unsigned> common_bits;
  // With two different shared conditions, they take bits 16 and 17 and this ends at 18, where each
  // function starts numbering its own. A condition that several such rules share is counted once.
  unsigned first_own_bit = kFirstFreeBit;
  for (const auto &chain : src.chains)
    for (std::size_t ri : chain.rules) {
      const SourceRule &r = src.rules[ri];
      // Only rules that enter each function's list qualify. Mail rules and rules with a function
      // list are missing from some functions, so their conditions are numbered per function.
      if (!r.in_v2 || r.mail || r.functions) continue;
      for (const auto &c : v2_conditions(r))
        if (common_bits.emplace(std::make_pair(static_cast<int>(c.field), c.confirm), first_own_bit).second)
          ++first_own_bit;
    }

  for (std::size_t fi = 0; fi < src.functions.size(); ++fi) {
    if (progress) progress("second generation: rules per function", fi, src.functions.size());
    const SourceFunction &sf = src.functions[fi];
    t::PdFunction f;
    f.name = sf.name;
    f.letter = static_cast<unsigned char>(sf.letter);
    f.flags = sf.flagged ? kFlagFlagged : 0;
    const bool read_mode = src.read_mode_function && *src.read_mode_function == sf.name;
    // Bits are numbered per function: a check reads only its own function's conditions.
    std::map<std::pair<int, std::string>, unsigned> bits;  // conditions already in the function's databases
    // The order has to follow the Field enum, because a condition's field is the index. The
    // numbering shifts here: param0 goes to parameter1, and param1 to parameter2. The flag table
    // below follows the same order.
    std::optional<t::PdHsDatabase> *databases[kFieldCount] = {&f.flow, &f.parameters, &f.script, &f.parameter1, &f.parameter2};
    const std::uint64_t field_flags[kFieldCount] = {kFlagFlow, kFlagParams, kFlagScript, kFlagParam0, kFlagParam1};
    unsigned next_bit = first_own_bit;
    for (std::size_t ci = 0; ci < src.chains.size(); ++ci)
      for (std::size_t ri : src.chains[ci].rules) {
        const SourceRule &r = src.rules[ri];
        if (!r.in_v2 || !applies_to(r, sf.name)) continue;
        t::PdRule pr;
        pr.id = r.id;
        pr.type = r.type;
        pr.level = r.level;
        // A position in src.chains is also a position in b.db.chains, as that list was filled
        // above in the same order with none left out.
        pr.chain = static_cast<int>(ci);
        pr.name = r.name;
        for (const auto &c : v2_conditions(r)) {
          auto key = std::make_pair(static_cast<int>(c.field), c.confirm);
          auto it = bits.find(key);
          // The first rule that needs a condition adds its pattern and sets the field's flag.
          // Later rules with the same field and confirmation find the bit in the map and only
          // require it, so the scanner holds the pattern once per function.
          if (it == bits.end()) {
            const auto common = common_bits.find(key);
            // next_bit advances only if no shared bit exists, since the conditional evaluates one
            // branch. Bits of a function's own conditions therefore follow one another without
            // gaps.
            it = bits.emplace(key, common != common_bits.end() ? common->second : next_bit++).first;
            if (!*databases[c.field]) *databases[c.field] = t::PdHsDatabase{};
            (*databases[c.field])->patterns.push_back({c.scanned(), b.confirm(it->second, c.confirm), kHsFlags});
            f.flags |= field_flags[c.field];
          }
          pr.required_bits.push_back(it->second);
        }
        if (r.mail) {
          f.flags |= kFlagMail;
          pr.required_bits.push_back(kBitMail);
        }
        if (r.file_mode == 1) {
          f.flags |= kFlagDanger;
          pr.required_bits.push_back(kBitDanger);
        } else if (r.file_mode == 2) {
          f.flags |= kFlagDangerOrExcluded;
          pr.required_bits.push_back(kBitDangerOrExcluded);
        }
        if (r.v2.domain) {
          f.flags |= kFlagDomain;
          pr.required_bits.push_back(kBitDomain);
        }
        if (r.v2.param_excluded) {
          f.flags |= kFlagParamExcluded;
          pr.required_bits.push_back(kBitParamExcluded);
        }
        if (r.v2.param_not_excluded) {
          f.flags |= kFlagParamNotExcluded;
          pr.required_bits.push_back(kBitParamNotExcluded);
        }
        if (r.v2.script_not_excluded) {
          f.flags |= kFlagScriptExclude;
          pr.required_bits.push_back(kBitScriptNotExcluded);
        }
        if (r.v2.not_read_mode) {
          if (read_mode) f.flags |= kFlagReadMode;
          pr.required_bits.push_back(kBitNotReadMode);  // stays set in every other function
        }
        f.rules.push_back(std::move(pr));
      }
    b.max_bit = std::max(b.max_bit, next_bit);
    // The index is right because each pass of the loop appends exactly one function, so fi is also
    // the place in b.db.functions.
    if (read_mode) b.db.read_mode_index = static_cast<int>(fi);
    b.db.functions.push_back(std::move(f));
  }
  // Rounds up to whole 64-bit words. max_bit is one past the last bit in use: 16 and 64 both give
  // 1 word, and 65 gives 2.
  b.db.bitset_words = static_cast<std::int32_t>((b.max_bit + 63) / 64);
  if (progress) progress("second generation: compiling the scanner databases", 0, 0);
  return t::build_pd_database(b.db).bytes;
}

rdb::Database build_v1(const Source &src, const Progress &progress) {
  rdb::Database db;
  db.database_signature = src.signature;
  for (const auto &f : src.functions) {
    // The two steps are independent: a function with a letter that is also flagged is hooked and
    // listed, while one without a letter is only listed.
    if (f.letter != 0) db.hook(f.name, f.letter, f.param_flags, f.hook);
    if (f.flagged) db.flagged_functions.push_back(f.name);
  }
  db.param_patterns = src.param_patterns;
  db.domain_names = src.domains;
  db.target_set = src.targets;
  db.global_fp_set = src.fp;
  // Translates a place in src.rules into the one add_rule returned. The two differ as soon as a
  // rule is left out of this generation; such rules keep SIZE_MAX and are skipped when the chains
  // are filled.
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
    // A chain is added even if none of its rules belongs to this generation.
    db.chains.push_back(std::move(ch));
  }
  return db;
}

}  // namespace

CompileResult compile_source(const std::string &text, const std::string &file_name, const Progress &progress,
                             unsigned generations) {
  CompileResult result;
  if (progress) progress("reading the source", 0, 0);
  SourceTree tree;
  std::vector<SourceProblem> problems;
  const bool yaml = is_yaml_name(file_name);
  if (!(yaml ? read_yaml_source(text, &tree, &problems) : read_json_source(text, &tree, &problems))) {
    // There is no usable tree at this point, so positions come from the problems themselves.
    Context bad(file_name, nullptr);
    for (const auto &p : problems) bad.error("source", p.message, p.pos);
    result.errors = bad.take();
    return result;
  }
  Context cx(file_name, &tree);
  // A reference and not a copy: the node pointers in src lead into this tree, and positions are
  // looked up by way of it until the function returns.
  const json &j = tree.root;
  Source src;
  if (progress) progress("checking the source", 0, 0);
  read_source(cx, j, &src);
  if (!cx.failed()) warn_rule_shapes(cx, src);
  if (!cx.failed() && (generations & kSecondGeneration)) check_v2_patterns(cx, src, progress);
  // Taken before the failure test, so that a source with errors still returns the warnings found
  // up to then. The phases after this point add errors only.
  result.warnings = cx.take_warnings();
  if (cx.failed()) {
    result.errors = cx.take();
    return result;
  }
  // The builders report trouble by throwing. It is turned into an ordinary error here, so the
  // caller has one way of learning about failures; out may be partly filled by then.
  try {
    Compiled &out = result.out;
    if (generations & kFirstGeneration) out.v1 = build_v1(src, progress);
    if (generations & kSecondGeneration) out.v2 = build_v2(src, progress);
    for (std::size_t i = 0; i < src.script_rules.size(); ++i) {
      // Ties a script to its rules: the first gets the stem "s0", the second "s1". The same stem
      // goes into the rule list and into the index, so the two must be filled in step.
      const std::string stem = "s" + std::to_string(i);
      std::vector<rdb::Rule> rules;
      for (const auto &r : src.script_rules[i].second) rules.push_back(v1_rule(r));
      out.script_rules.emplace_back(stem, std::move(rules));
      out.script_index.entries.emplace_back(src.script_rules[i].first, stem);
    }
    out.whitelist = t::whitelist_file_v4(src.whitelist);
    std::string combined;
    // Each pattern is wrapped in a group of its own, so that an alternation inside one cannot run
    // into its neighbours: "a|b" and "c" give (?:a|b)|(?:c).
    for (const auto &p : src.exclude) combined += (combined.empty() ? "" : "|") + std::string("(?:") + p + ")";
    out.exclude = exclude_list::compile(combined.empty() ? "(?!)" : combined);  // "(?!)" never matches
    out.rule_count = src.rules.size();
    out.signature = src.signature;
    // Lay the regions once here, so that a description the writers refuse shows up before any file is written.
    if (generations & kFirstGeneration) {
      if (progress) progress("first generation: laying out the region", 0, 0);
      (void)rdb::build_region(out.v1);
    }
    for (const auto &[stem, rules] : out.script_rules) (void)rdb::build_script_rules_region(rules);
  } catch (const std::exception &e) {
    cx.error("source", std::string("cannot be compiled: ") + e.what());
    result.errors = cx.take();
    return result;
  }
  result.ok = true;
  return result;
}

// Joins the named outputs into one bit mask; repeated names do no harm. An unknown name ends the
// parse with false and leaves *outputs as it was.
bool parse_outputs(const std::string &list, unsigned *outputs) {
  unsigned out = 0;
  std::size_t start = 0;
  // The comparison includes the end on purpose of the last name: for "v1," the second round starts
  // at 3, the size of the text, reads an empty name and refuses the list. An empty list is refused
  // in the same way.
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == "v1") out |= kWriteV1;
    else if (name == "v2") out |= kWriteV2;
    else if (name == "whitelist") out |= kWriteWhitelist;
    else if (name == "script-rules") out |= kWriteScriptRules;
    else if (name == "exclude") out |= kWriteExclude;
    else if (name == "all") out |= kWriteAll;
    else return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *outputs = out;
  return out != 0;
}

// ---- Sample-shaped rule sets ----------------------------------------------------------------------

std::string sample_shaped_source(std::size_t n, unsigned seed) {
  // All choices are drawn from this state, so the same n and seed give the same text. Adding,
  // removing or moving a draw changes what follows it. Unsigned arithmetic wraps, which this kind
  // of generator depends on.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Uses the top 31 bits, since the low bits of a generator with a power-of-two modulus repeat
    // after short cycles. bound must not be 0.
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  struct Fn {
    const char *name, *letter;
  };
  static const Fn fns[] = {{"eval", "e"}, {"base64_decode", "b"}, {"file_put_contents", "p"}, {"fopen", "o"},
                           {"include", "i"}, {"system", "s"}, {"mail", "m"}, {"fsockopen", "k"},
                           {"file_get_contents", "g"}, {"unlink", "u"}, {"move_uploaded_file", "v"}, {"curl_exec", "c"}};
  constexpr std::size_t kFns = sizeof fns / sizeof fns[0];
  json src;
  src["signature"] = static_cast<int>(seed);
  json functions = json::array();
  for (const auto &f : fns) functions.push_back({{"name", f.name}, {"letter", f.letter}, {"param_flags", 0}});
  src["functions"] = functions;
  // The chains get keys 1 to 8, so none has key 0, which read_source accepts only with "always".
  // The first two are marked "always".
  const std::size_t chain_count = 8;
  json chains = json::array();
  for (std::size_t c = 0; c < chain_count; ++c)
    chains.push_back({{"name", "group " + std::to_string(c)}, {"key", c + 1}, {"always", c < 2}, {"rules", json::array()}});
  json rules = json::array();
  static const char *const params[] = {"(?i)base64_decode\\s*\\(", "^/tmp/", "\\.php$", "(?i)<\\?php", "^https?://",
                                       "\\$_(?:GET|POST|REQUEST)\\[", "(?:\\.\\./){2,}", "(?i)passthru|shell_exec"};
  for (std::size_t i = 0; i < n; ++i) {
    const Fn &a = fns[next(kFns)], &b = fns[next(kFns)];
    json r;
    // Identifiers count up from 10000, which keeps them apart from the per-script rule 9000 below
    // and guarantees that the whitelisted rule 10000 exists as soon as n is at least 1.
    r["id"] = 10000 + i;
    r["name"] = std::string(a.name) + " after " + b.name + " #" + std::to_string(i);
    r["level"] = next(3);
    // Of ten shapes, 0 to 2 test param, 3 and 4 param0, 5 the script and 6 the files. Shapes 7 to
    // 9 add nothing and test only the flow and the function.
    const std::size_t shape = next(10);
    // Allows for up to one to six other calls between the two named ones. A draw of 2 gives {0,3};
    // with letters 'e' and 'b' the flow pattern is then e\|(?:[^|]\|){0,3}b\|.
    const std::string gap = "(?:[^|]\\|){0," + std::to_string(1 + next(6)) + "}";
    r["flow"] = {{"pattern", std::string(a.letter) + "\\|" + gap + b.letter + "\\|"}};
    // The only function listed is the one whose letter opens the flow pattern, so the rule can
    // fire and does not draw the warning about letters that no listed function has.
    r["functions"] = json::array({a.name});
    if (shape < 3) r["param"] = {{"pattern", params[next(8)]}};
    else if (shape < 5) r["param0"] = {{"pattern", params[next(8)]}};
    else if (shape == 5) r["script"] = {{"pattern", "(?i)/(?:upload|tmp|cache)s?/[^/]+\\.php$"}};
    else if (shape == 6) {
      // Without the list the file rule applies to every function, so it also exercises the shared
      // condition bits of build_v2.
      r.erase("functions");
      r["file"] = "danger";
    }
    rules.push_back(r);
    chains[next(chain_count)]["rules"].push_back(10000 + i);
  }
  src["chains"] = chains;
  src["rules"] = rules;
  src["exclude"] = json::array({"^/var/www/[^/]+/cache/", "\\.log$"});
  src["whitelist"] = json::array({json{{"script", "/var/www/site/admin/tools.php"}, {"rules", json::array({10000})}}});
  src["script_rules"] = json::array({json{{"script", "*"},
                                          {"rules", json::array({json{{"id", 9000},
                                                                      {"name", "eval of a request variable"},
                                                                      {"flow", {{"letter", "e"}}},
                                                                      {"param0", {{"pattern", "\\$_(?:GET|POST)"}}}}})}}});
  // Without rules the whitelist entry would name an identifier that does not exist, which
  // read_source reports as an error, so the list is emptied. The per-script rule stays, as it
  // stands on its own.
  if (n == 0) {
    src["chains"] = json::array();
    src["rules"] = json::array();
    src["whitelist"] = json::array();
  }
  return src.dump(1);
}

}  // namespace vrex::compiler
