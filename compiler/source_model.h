// The rules compiler's model of a source: what the reading stage fills in and the writers of both
// generations read, with the second generation's fixed condition bits and the text helpers shared
// by the stages.
#pragma once

#include <hs/hs.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "compiler/source_reader.h"
#include "compiler/whitelist_writer.h"

namespace vrex::compiler::stages {

using json = SourceJson;
namespace rdb = vrex::rulesdb;
namespace t = vrex::testing;

// ---- Fixed condition bits of the second generation (word 0) -------------------------------------
constexpr unsigned kBitScriptFallback = 1;
constexpr unsigned kBitParamExcluded = 7;
constexpr unsigned kBitParamNotExcluded = 8;
constexpr unsigned kBitScriptNotExcluded = 9;
constexpr unsigned kBitDomain = 10;
constexpr unsigned kBitMail = 11;
constexpr unsigned kBitNotReadMode = 12;
constexpr unsigned kBitDanger = 13;
constexpr unsigned kBitDangerOrExcluded = 14;
constexpr unsigned kFirstFreeBit = 16;  // bits below are the fixed tests' or reserved

constexpr std::uint64_t kFlagFlagged = 0x1, kFlagFlow = 0x4, kFlagParams = 0x8, kFlagScript = 0x10,
                        kFlagParam0 = 0x20, kFlagParam1 = 0x40, kFlagParamExcluded = 0x80,
                        kFlagParamNotExcluded = 0x100, kFlagScriptExclude = 0x200, kFlagDomain = 0x400,
                        kFlagMail = 0x800, kFlagReadMode = 0x1000, kFlagDanger = 0x2000,
                        kFlagDangerOrExcluded = 0x4000;

// Every scan pattern reports once and is decided by its confirmation; prefilter mode keeps the
// scanner's answer a superset of what the regular expression matches.
constexpr unsigned kHsFlags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

inline const char *const kMailFunctions[] = {"mail", "fsockopen", "pfsockopen", "stream_socket_client", "socket_connect"};

// ---- Source model ---------------------------------------------------------------------------------

// One text test: a regular expression, a literal prefix or suffix, or a single flow letter.
struct TextTest {
  enum Kind { kPattern, kPrefix, kSuffix, kLetter } kind = kPattern;
  std::string text;
};

struct V2Extras {
  bool domain = false, param_excluded = false, param_not_excluded = false, script_not_excluded = false,
       not_read_mode = false;
  bool any() const { return domain || param_excluded || param_not_excluded || script_not_excluded || not_read_mode; }
};

struct SourceRule {
  std::string where;  // "rule 1001"
  const json *node = nullptr;  // the rule's source object
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::int32_t level = 0, type = 0;
  TextTest flow;
  std::optional<TextTest> param, param0, param1, script;
  std::optional<std::string> param_suffix;
  std::optional<std::vector<std::string>> functions;
  bool mail = false;
  std::int32_t file_mode = 0;
  std::vector<std::string> param_set;
  rdb::FalsePositives fp;
  std::int32_t mark = 0;
  std::int32_t flags = 0;
  V2Extras v2;
  bool in_v1 = true, in_v2 = true;
};

struct SourceFunction {
  std::string name;
  const json *node = nullptr;  // the function's source object
  char letter = 0;
  bool flagged = false;
  char param_flags = '0';
  char hook = '1';
};

struct SourceChain {
  std::string name;
  std::uint32_t key = 0;
  bool always = false;
  std::vector<std::size_t> rules;  // indices into the rules
};

// A scan condition of the second generation: which database of the function and what it confirms.
enum Field { kFlowField, kParamsField, kScriptField, kParam0Field, kParam1Field, kFieldCount };

// A confirmation runs anchored at the subject's start; when it can only match from there (flow
// patterns, prefixes, letters), the scanner's expression is anchored too, which keeps the scanner's
// databases small and quick to build without losing a hit.
struct Condition {
  Field field;
  std::string expression;  // given to the scanner (as the diagnostics show it)
  std::string confirm;     // run anchored at the subject's start
  bool at_start = false;   // the scanner matches expression only from the subject's start
  std::string relaxed;     // when set, scanned in place of expression: a pattern matching a superset
  std::string scanned() const {
    const std::string &e = relaxed.empty() ? expression : relaxed;
    return at_start ? "^(?:" + e + ")" : e;
  }
};

struct Source {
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

std::string in_quotes(const std::string &s);
// A PCRE compile check; "" when the pattern compiles, else the library's message and offset.
std::string pcre_problem(const std::string &regex);
// True when regex (which compiles) matches the empty text.
bool matches_empty(const std::string &regex);
// A scanner compile check of one expression, cached; "" when it is accepted.
std::string hs_problem(const std::string &expression);
// Checks the expressions with one scanner compile: when it accepts them all, hs_problem answers ""
// for each without compiling it alone; else hs_problem compiles each to find the refused ones.
void hs_check_together(const std::vector<std::string> &expressions);
// Each byte as \xHH: a literal that both regular-expression dialects read the same way.
std::string literal(const std::string &s);
// The anchored form of an unanchored search for regex: any text, then the pattern.
std::string unanchored(const std::string &regex);
// regex with the upper bound of every counted repeat dropped ("{0,6}" becomes "{0,}", "{3}" becomes
// "{3,}"): it matches whatever regex matches, and a scanner database of many such patterns is a
// fraction of the size. "" when regex has none, or holds a construct for which the relaxed pattern
// could match less (possessive or atomic repeats, negative or backward assertions, conditions,
// "\Q" quoting, or a "#" that may start a comment).
std::string relaxed_repeats(const std::string &regex);
// Whether rule r is checked for the named function.
bool applies_to(const SourceRule &r, const std::string &function);

}  // namespace vrex::compiler::stages
