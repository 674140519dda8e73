// Writer of first-generation rules databases and per-script rules from readable descriptions.
//
// A description (Database, a list of Rule, a ScriptRulesIndex) is laid out record by record in a
// region of the region allocator: the root or first record in pointer number 0, maps with the
// stored node layout and hash, reverse-ordered sets in their stored order, PCRE patterns compiled
// here and copied into the region with their study data. The region is then saved in the dump-file
// form (".rules", ".srule", "autorules.slist") and the mapped form (".rulesdump", ".sruledump",
// "autorules.slistdump"). Descriptions that cannot be laid out (a pattern that does not compile, a
// text with a NUL, duplicate keys of one set) throw std::invalid_argument; file errors throw
// std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/model.h"

namespace vrex::rulesdb {

// A pattern_block: the pattern's text and, when `regex` is set, its compiled code.
struct Pattern {
  std::optional<std::string> text;   // pattern_text (NULL when absent)
  std::optional<std::string> regex;  // compiled into pattern_code (pattern_size > 0) when set
  bool study = true;                 // store study data in pattern_extra (else NULL)
  int options = 0;                   // pcre_compile options
  std::optional<unsigned long> match_limit;  // stored in pattern_extra (made when there is none)
};
// Text and compiled code of one regular expression.
Pattern compiled(const std::string &regex, int options = 0);
// A text without code (pattern_size 0), e.g. the "A" marker of a false-positive item.
Pattern text_only(const std::string &text);

// A param_matcher. text_length defaults to the length of the pattern's text.
struct Matcher {
  std::int32_t match_kind = 0;  // 1 prefix compare, 2 regular expression, other: no test
  std::optional<std::int32_t> text_length;
  Pattern pattern;
};
Matcher prefix_test(const std::string &prefix);
Matcher regex_test(const std::string &regex);

// An fp_set: item lists keyed by script-name ending ("***" holds the fallback patterns). Each item
// is a rule_record that carries only its flow_pattern. A key with no items gets a NULL list.
struct FalsePositives {
  std::vector<std::pair<std::string, std::vector<Pattern>>> lists;
  std::optional<std::int32_t> list_count;  // fp_list_count; defaults to the number of keys
};

// A rule_record with every stored field; lengths default to the length of their text.
struct Rule {
  std::uint64_t rule_id = 0;
  std::optional<std::string> rule_name;
  Pattern flow_pattern;  // no code by default: with flow_match 0 such a rule never matches
  std::int32_t uppercase_mode = 0;
  Matcher param_test, param0_test, param1_test;
  std::optional<std::string> param_suffix;
  std::optional<std::uint64_t> param_suffix_length;
  std::int32_t script_test_kind = 0;
  std::optional<std::string> script_suffix;
  std::optional<std::uint64_t> script_suffix_length;
  std::optional<std::string> script_pattern;  // compiled without study data
  std::int32_t mail_rule = 0;
  std::int32_t rule_level = 0;
  std::optional<std::vector<std::string>> rule_functions;  // map of names; NULL when absent
  std::int32_t functions_only = 0;
  std::int32_t rule_type = 0;
  std::int32_t file_mode = 0;
  std::int32_t uses_param_set = 0;
  std::vector<std::string> param_set;  // parameter endings
  FalsePositives rule_fp_set;
  std::int32_t rule_flags = 0;
  char flow_letter = 0;
  std::optional<std::string> flow_prefix;
  std::optional<std::uint64_t> flow_prefix_length;
  std::int32_t flow_match = 0;
};

// A rules_chain; `rules` are indices into Database::all_rules, in link order.
struct Chain {
  std::uint32_t chain_key = 0;
  std::optional<std::string> chain_name;
  std::int32_t check_always = 0;
  std::vector<std::size_t> rules;
};

// A param_pattern of the parameter check.
struct ParamPattern {
  std::optional<std::string> regex;  // compiled into param_code; NULL code (size 0) when absent
  bool study = true;
  int options = 0;
  std::int32_t param_log_mode = 0;
};

// A function_letters entry: the value bytes are letter, hook_byte, param_flags and a NUL.
struct HookedFunction {
  std::string name;
  char letter = 0;
  char hook_byte = '1';
  char param_flags = '0';  // ASCII digit
};

struct Database {
  std::vector<ParamPattern> param_patterns;
  std::vector<HookedFunction> function_letters;
  std::vector<std::string> domain_names;
  std::vector<Rule> all_rules;  // the list of every rule, linked by next_rule in this order
  std::vector<Chain> chains;
  std::vector<std::pair<char, std::string>> letter_functions;  // letter -> function name
  std::vector<std::string> flagged_functions;
  FalsePositives global_fp_set;
  std::int64_t database_signature = 0;
  std::vector<std::string> target_set;
  // Keys stored in the root's whitelist slot (its stored content is ignored by readers).
  std::vector<std::string> whitelist_slot_keys;
  // When false, pointer number 0 stays empty: a region without a root.
  bool root_in_slot0 = true;

  // Appends a rule to all_rules and returns its index for Chain::rules.
  std::size_t add_rule(Rule rule);
  // Adds a function_letters entry and, unless the letter is already there, its letter_functions entry.
  void hook(const std::string &name, char letter, char param_flags = '0', char hook_byte = '1');
};

// The per-script rules index: script name (or "*") -> stem of a rules file (NULL stem when absent).
struct ScriptRulesIndex {
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  bool root_in_slot0 = true;
};

// Which dump forms a writer produces.
enum Forms : unsigned { kDumpFile = 1, kMappedDump = 2, kBothForms = 3 };

// A region laid out in memory (heap), for direct use without files.
class Region {
 public:
  Region() = default;
  explicit Region(std::size_t size);
  void *data() const { return area_.get(); }
  std::size_t size() const { return size_; }
  // Pointer number 0 of the region's pointer table.
  void *slot0() const;
  rules_root *root() const { return static_cast<rules_root *>(slot0()); }

 private:
  std::unique_ptr<unsigned char[]> area_;
  std::size_t size_ = 0;
};

Region build_region(const Database &db);
Region build_script_index_region(const ScriptRulesIndex &index);
Region build_script_rules_region(const std::vector<Rule> &rules);

// Writes the database as a dump file (path) and/or a mapped dump (path + "dump").
void write_rules(const Database &db, const std::string &rules_path, unsigned forms = kBothForms);
// The per-script rules index as dir/"autorules.slist" and/or dir/"autorules.slistdump".
void write_script_rules_index(const ScriptRulesIndex &index, const std::string &dir,
                              unsigned forms = kBothForms);
// Rules of one stem as dir/stem".srule" and/or dir/stem".sruledump"; pointer number 0 is the first
// rule (empty when rules is empty), the others follow through next_rule.
void write_script_rules(const std::vector<Rule> &rules, const std::string &dir, const std::string &stem,
                        unsigned forms = kBothForms);

// The mapped twin (path + "dump") of a dump file at path, made by the system's converter
// (brp_create_mmap_dump) instead of laid out in place. Its address is the one the system chose for
// the conversion, which later mappings of the same process may take, so a loader can find it in use.
void convert_to_mapped_dump(const std::string &dump_path);

// Installs a database into a data directory as the loader finds it: data_dir".rules" (or, when
// versioned, data_dir"sigs/PA_RULES_VERSION/.rules"), its ".rulesdump" twin as forms say, and an
// empty lock file data_dir".vrex-lock" unless lock_file is false. data_dir ends with "/".
struct InstallOptions {
  bool versioned = false;
  unsigned forms = kBothForms;
  bool lock_file = true;
};
void install_database(const Database &db, const std::string &data_dir, const InstallOptions &options = {});
// data_dir + "scriptward.compiled.rules/", created when missing.
std::string script_rules_dir(const std::string &data_dir);

// The stored hash of a map key (times-33 XOR over at most 16 bytes taken as signed chars).
std::uint32_t stored_map_hash(const char *key);

}  // namespace vrex::rulesdb
