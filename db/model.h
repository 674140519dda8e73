// First-generation rules model: typed accessors over the records that a rules database region holds,
// and the process's current model.
//
// Every record lies wherever the region allocator put it, so nothing here is aligned: each field is
// read at its byte offset through util/bytes.h. The record types below are incomplete on purpose;
// they only give pointers a distinct type, and no code ever dereferences them as structs.
//
// Conventions of the stored form: integers little-endian; i32 signed, u32/u64 unsigned; a flag is
// an i32 where non-zero means set; pointers are 8-byte addresses inside the same (restored) region,
// 0 = NULL; a string pointer names a NUL-terminated byte string in the region. Reserved extents are
// listed for writers of databases (they fill them with zeros) and are never read.
//
// The region is writable (a heap copy or a private mapping): map lookups record their result in the
// map's last-lookup slot, so accessors hand out embedded maps as mutable pointers even from const
// records.
#pragma once

#include <pcre.h>
#include <vrex/vrex.h>

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

struct map;
struct rev_set;

struct pattern_block;  // 48 bytes: compiled regular expression and its text
struct param_matcher;  // 56 bytes: prefix or regular-expression test of one parameter
struct rules_chain;    // 40 bytes (at least): one chain of rules
struct rule_link;      // 16 bytes: one link of a chain's rule list
struct rule_record;    // 0x1D0 bytes (at least): a rule, a false-positive item or a per-script rule
struct fp_set;         // 40 bytes: false-positive patterns grouped by script-name ending
struct param_pattern;  // 56 bytes: one pattern of the parameter check

namespace vrex {

// ---- Record sizes ---------------------------------------------------------------------------
inline constexpr std::size_t kMapRecordSize = 32;      // embedded map header
inline constexpr std::size_t kRevSetRecordSize = 24;   // embedded reverse-ordered set header
inline constexpr std::size_t kPatternBlockSize = 48;
inline constexpr std::size_t kParamMatcherSize = 56;
inline constexpr std::size_t kRulesRootSize = 2392;
inline constexpr std::size_t kRulesChainSize = 40;
inline constexpr std::size_t kRuleLinkSize = 16;
inline constexpr std::size_t kRuleRecordSize = 0x1D0;  // nothing beyond 0x1CC is read
inline constexpr std::size_t kFpSetSize = 40;
inline constexpr std::size_t kParamPatternSize = 56;

// ---- Field offsets --------------------------------------------------------------------------
// One namespace per record; writers (the database builder) use the same constants.

namespace pattern_block_off {
inline constexpr std::size_t pattern_text = 0x00;   // string pointer or NULL
inline constexpr std::size_t pattern_size = 0x08;   // i32, > 0 when pattern_code is set
                                                    // 0x0C: 4 reserved
inline constexpr std::size_t pattern_code = 0x10;   // pointer to the compiled pattern
                                                    // 0x18: 8 reserved
inline constexpr std::size_t pattern_extra = 0x20;  // pointer to the study data block, or NULL
                                                    // 0x28: 8 reserved
}  // namespace pattern_block_off

namespace param_matcher_off {
inline constexpr std::size_t match_kind = 0x00;       // i32: 1 prefix, 2 regular expression
inline constexpr std::size_t text_length = 0x04;      // i32: bytes of pattern_text a prefix uses
inline constexpr std::size_t matcher_pattern = 0x08;  // pattern_block (48)
}  // namespace param_matcher_off

namespace rules_root_off {
inline constexpr std::size_t param_patterns = 0x000;     // pointer to the first param_pattern
inline constexpr std::size_t function_letters = 0x008;   // map (32): function name -> letter value
inline constexpr std::size_t domain_names = 0x028;       // map (32): presence only
                                                         // 0x048: 24 reserved
inline constexpr std::size_t all_rules = 0x060;          // pointer to the first rule_record
inline constexpr std::size_t chains = 0x068;             // pointer to the first rules_chain
inline constexpr std::size_t letter_functions = 0x070;   // map (32): 1-byte letter -> name
inline constexpr std::size_t whitelist = 0x090;          // map (32): filled by the loader
                                                         // 0x0B0: 64 reserved
inline constexpr std::size_t flagged_functions = 0x0F0;  // map (32): presence only
inline constexpr std::size_t global_fp_set = 0x110;      // fp_set (40)
                                                         // 0x138: 2048 reserved
inline constexpr std::size_t database_signature = 0x938; // i64
inline constexpr std::size_t target_set = 0x940;         // rev_set (24) of path endings
}  // namespace rules_root_off

namespace rules_chain_off {
inline constexpr std::size_t chain_key = 0x00;     // u32 function key
                                                   // 0x04: 4 reserved
inline constexpr std::size_t chain_name = 0x08;    // string pointer
                                                   // 0x10: 4 reserved
inline constexpr std::size_t check_always = 0x14;  // flag
inline constexpr std::size_t chain_rules = 0x18;   // pointer to the first rule_link
inline constexpr std::size_t next_chain = 0x20;    // pointer to the next rules_chain
}  // namespace rules_chain_off

namespace rule_link_off {
inline constexpr std::size_t link_rule = 0x00;  // pointer to a rule_record
inline constexpr std::size_t next_link = 0x08;  // pointer to the next rule_link
}  // namespace rule_link_off

namespace rule_record_off {
inline constexpr std::size_t rule_id = 0x000;               // u64
inline constexpr std::size_t rule_name = 0x008;             // string pointer
inline constexpr std::size_t flow_pattern = 0x010;          // pattern_block (48)
inline constexpr std::size_t uppercase_mode = 0x040;        // i32
                                                            // 0x044: 4 reserved
inline constexpr std::size_t param_test = 0x048;            // param_matcher (56)
inline constexpr std::size_t param0_test = 0x080;           // param_matcher (56)
inline constexpr std::size_t param1_test = 0x0B8;           // param_matcher (56)
inline constexpr std::size_t param_suffix = 0x0F0;          // string pointer
inline constexpr std::size_t param_suffix_length = 0x0F8;   // u64
inline constexpr std::size_t script_test_kind = 0x100;      // i32: 1 suffix, 2 pattern
                                                            // 0x104: 4 reserved
inline constexpr std::size_t script_suffix = 0x108;         // string pointer
inline constexpr std::size_t script_suffix_length = 0x110;  // u64
inline constexpr std::size_t script_pattern_size = 0x118;   // i32
                                                            // 0x11C: 4 reserved
inline constexpr std::size_t script_pattern = 0x120;        // pointer to a compiled pattern
                                                            // 0x128: 24 reserved
inline constexpr std::size_t mail_rule = 0x140;             // i32
inline constexpr std::size_t rule_level = 0x144;            // i32
                                                            // 0x148: 8 reserved
inline constexpr std::size_t rule_functions = 0x150;        // pointer to a map
inline constexpr std::size_t functions_only = 0x158;        // flag
inline constexpr std::size_t rule_type = 0x15C;             // i32
inline constexpr std::size_t file_mode = 0x160;             // i32
inline constexpr std::size_t uses_param_set = 0x164;        // flag
inline constexpr std::size_t param_set = 0x168;             // rev_set (24)
inline constexpr std::size_t rule_fp_set = 0x180;           // fp_set (40)
inline constexpr std::size_t next_rule = 0x1A8;             // pointer to the next rule_record
inline constexpr std::size_t rule_flags = 0x1B0;            // i32 bit set
inline constexpr std::size_t flow_letter = 0x1B4;           // 1 byte
                                                            // 0x1B5: 3 reserved
inline constexpr std::size_t flow_prefix = 0x1B8;           // string pointer
inline constexpr std::size_t flow_prefix_length = 0x1C0;    // u64
inline constexpr std::size_t flow_match = 0x1C8;            // i32: 0 pattern, 1 prefix, else letter
                                                            // 0x1CC: 4 reserved
}  // namespace rule_record_off

namespace fp_set_off {
inline constexpr std::size_t fp_scripts = 0x00;     // rev_set (24) of script-name endings
inline constexpr std::size_t fp_lists = 0x18;       // pointer to fp_list_count item pointers
inline constexpr std::size_t fp_list_count = 0x20;  // i32
                                                    // 0x24: 4 reserved
}  // namespace fp_set_off

namespace param_pattern_off {
                                                         // 0x00: 8 reserved
inline constexpr std::size_t param_code = 0x08;          // pointer to a compiled pattern
                                                         // 0x10: 8 reserved
inline constexpr std::size_t param_extra = 0x18;         // pointer to study data, or NULL
                                                         // 0x20: 8 reserved
inline constexpr std::size_t param_code_size = 0x28;     // i32
inline constexpr std::size_t param_log_mode = 0x2C;      // i32: 1 = a match sets the logger mode
inline constexpr std::size_t next_param_pattern = 0x30;  // pointer to the next param_pattern
}  // namespace param_pattern_off

// Stored codes of rule_record and param_matcher fields.
inline constexpr std::int32_t kFlowByPattern = 0;  // flow_match: flow_pattern must match the flow
inline constexpr std::int32_t kFlowByPrefix = 1;   // flow_match: the flow begins with flow_prefix
                                                   // (any other flow_match: the first byte is flow_letter)
inline constexpr std::int32_t kPrefixMatcher = 1;  // match_kind: prefix compare with pattern_text
inline constexpr std::int32_t kRegexMatcher = 2;   // match_kind: regular expression pattern_code
inline constexpr std::int32_t kScriptSuffix = 1;   // script_test_kind: the script name ends with script_suffix
inline constexpr std::int32_t kScriptPattern = 2;  // script_test_kind: script_pattern matches the name
inline constexpr std::int32_t kFileDanger = 1;           // file_mode: danger-file rule
inline constexpr std::int32_t kFileDangerOrExclude = 2;  // file_mode: danger-file-or-exclude-list rule
inline constexpr std::int32_t kMailRule = 1;             // mail_rule: decided by the mail heuristic
inline constexpr std::int32_t kUppercaseMatches = 1;     // uppercase_mode: mark the flow and match at once
inline constexpr std::int32_t kRuleTypeFlagged = 1;      // rule_type: match_flag 1
inline constexpr std::int32_t kRuleTypeNoDangerFlag = 4; // rule_type: never match_flag 2
inline constexpr char kFpEmptySubjectMarker = 'A';       // first byte of a false-positive item's text
                                                         // that matches exactly an empty subject
inline constexpr std::int32_t kParamLogsRce = 1;         // param_log_mode: a match sets the RCE logger mode
// Parameter flags of a hooked function (the digit in byte 2 of its function_letters value): the
// checks that vrex_param_check runs over the call's parameters.
inline constexpr int kParamFlagDomains = 2;   // a parameter names a domain of domain_names
inline constexpr int kParamFlagPatterns = 4;  // a param_pattern matches a parameter

// Execution options of stored patterns: anchored at the subject's start (flow, false-positive and
// confirmation patterns) or not (parameter, script-name and exclude-list patterns).
inline constexpr int kFlowRunOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;  // 0x4000010
inline constexpr int kParamRunOptions = PCRE_NO_START_OPTIMIZE;                 // 0x4000000

// rule_flags bits, named by their values.
inline constexpr std::int32_t kRuleFlagTarget1 = 1;
inline constexpr std::int32_t kRuleFlagTarget2 = 2;
inline constexpr std::int32_t kRuleFlagTarget4 = 4;
inline constexpr std::int32_t kRuleFlagRequestStart = 8;

namespace model_detail {
template <typename T, typename R>
inline T *embedded(const R *record, std::size_t off) {
  return reinterpret_cast<T *>(const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(record)) + off);
}
}  // namespace model_detail

// ---- pattern_block ----------------------------------------------------------------------------
inline const char *pattern_text(const pattern_block *p) { return load_ptr<const char>(p, pattern_block_off::pattern_text); }
inline std::int32_t pattern_size(const pattern_block *p) { return load_i32(p, pattern_block_off::pattern_size); }
inline pcre *pattern_code(const pattern_block *p) { return load_ptr<pcre>(p, pattern_block_off::pattern_code); }
inline pcre_extra *pattern_extra(const pattern_block *p) { return load_ptr<pcre_extra>(p, pattern_block_off::pattern_extra); }

// ---- param_matcher ----------------------------------------------------------------------------
inline std::int32_t match_kind(const param_matcher *m) { return load_i32(m, param_matcher_off::match_kind); }
inline std::int32_t text_length(const param_matcher *m) { return load_i32(m, param_matcher_off::text_length); }
inline const pattern_block *matcher_pattern(const param_matcher *m) {
  return model_detail::embedded<const pattern_block>(m, param_matcher_off::matcher_pattern);
}

// ---- rules_root -------------------------------------------------------------------------------
inline const param_pattern *param_patterns(const rules_root *r) { return load_ptr<const param_pattern>(r, rules_root_off::param_patterns); }
inline map *function_letters(const rules_root *r) { return model_detail::embedded<map>(r, rules_root_off::function_letters); }
inline map *domain_names(const rules_root *r) { return model_detail::embedded<map>(r, rules_root_off::domain_names); }
inline const rule_record *all_rules(const rules_root *r) { return load_ptr<const rule_record>(r, rules_root_off::all_rules); }
inline const rules_chain *chains(const rules_root *r) { return load_ptr<const rules_chain>(r, rules_root_off::chains); }
inline map *letter_functions(const rules_root *r) { return model_detail::embedded<map>(r, rules_root_off::letter_functions); }
// The rules whitelist slot: ignored as stored; the loader clears it and fills it from the whitelist file.
inline map *whitelist(const rules_root *r) { return model_detail::embedded<map>(r, rules_root_off::whitelist); }
inline map *flagged_functions(const rules_root *r) { return model_detail::embedded<map>(r, rules_root_off::flagged_functions); }
inline const fp_set *global_fp_set(const rules_root *r) { return model_detail::embedded<const fp_set>(r, rules_root_off::global_fp_set); }
inline std::int64_t database_signature(const rules_root *r) { return load_i64(r, rules_root_off::database_signature); }
inline const rev_set *target_set(const rules_root *r) { return model_detail::embedded<const rev_set>(r, rules_root_off::target_set); }

// ---- rules_chain ------------------------------------------------------------------------------
inline std::uint32_t chain_key(const rules_chain *c) { return load_u32(c, rules_chain_off::chain_key); }
inline const char *chain_name(const rules_chain *c) { return load_ptr<const char>(c, rules_chain_off::chain_name); }
inline bool check_always(const rules_chain *c) { return load_i32(c, rules_chain_off::check_always) != 0; }
inline const rule_link *chain_rules(const rules_chain *c) { return load_ptr<const rule_link>(c, rules_chain_off::chain_rules); }
inline const rules_chain *next_chain(const rules_chain *c) { return load_ptr<const rules_chain>(c, rules_chain_off::next_chain); }

// ---- rule_link --------------------------------------------------------------------------------
inline const rule_record *link_rule(const rule_link *l) { return load_ptr<const rule_record>(l, rule_link_off::link_rule); }
inline const rule_link *next_link(const rule_link *l) { return load_ptr<const rule_link>(l, rule_link_off::next_link); }

// ---- rule_record ------------------------------------------------------------------------------
inline std::uint64_t rule_id(const rule_record *r) { return load_u64(r, rule_record_off::rule_id); }
// The low 32 bits of rule_id: the chain identifier, and the key of the whitelist and the counters.
inline std::uint32_t rule_id32(const rule_record *r) { return load_u32(r, rule_record_off::rule_id); }
inline const char *rule_name(const rule_record *r) { return load_ptr<const char>(r, rule_record_off::rule_name); }
inline const pattern_block *flow_pattern(const rule_record *r) {
  return model_detail::embedded<const pattern_block>(r, rule_record_off::flow_pattern);
}
inline std::int32_t uppercase_mode(const rule_record *r) { return load_i32(r, rule_record_off::uppercase_mode); }
inline const param_matcher *param_test(const rule_record *r) {
  return model_detail::embedded<const param_matcher>(r, rule_record_off::param_test);
}
inline const param_matcher *param0_test(const rule_record *r) {
  return model_detail::embedded<const param_matcher>(r, rule_record_off::param0_test);
}
inline const param_matcher *param1_test(const rule_record *r) {
  return model_detail::embedded<const param_matcher>(r, rule_record_off::param1_test);
}
inline const char *param_suffix(const rule_record *r) { return load_ptr<const char>(r, rule_record_off::param_suffix); }
inline std::uint64_t param_suffix_length(const rule_record *r) { return load_u64(r, rule_record_off::param_suffix_length); }
inline std::int32_t script_test_kind(const rule_record *r) { return load_i32(r, rule_record_off::script_test_kind); }
inline const char *script_suffix(const rule_record *r) { return load_ptr<const char>(r, rule_record_off::script_suffix); }
inline std::uint64_t script_suffix_length(const rule_record *r) { return load_u64(r, rule_record_off::script_suffix_length); }
inline std::int32_t script_pattern_size(const rule_record *r) { return load_i32(r, rule_record_off::script_pattern_size); }
inline pcre *script_pattern(const rule_record *r) { return load_ptr<pcre>(r, rule_record_off::script_pattern); }
inline std::int32_t mail_rule(const rule_record *r) { return load_i32(r, rule_record_off::mail_rule); }
inline std::int32_t rule_level(const rule_record *r) { return load_i32(r, rule_record_off::rule_level); }
inline map *rule_functions(const rule_record *r) { return load_ptr<map>(r, rule_record_off::rule_functions); }
inline bool functions_only(const rule_record *r) { return load_i32(r, rule_record_off::functions_only) != 0; }
inline std::int32_t rule_type(const rule_record *r) { return load_i32(r, rule_record_off::rule_type); }
inline std::int32_t file_mode(const rule_record *r) { return load_i32(r, rule_record_off::file_mode); }
inline bool uses_param_set(const rule_record *r) { return load_i32(r, rule_record_off::uses_param_set) != 0; }
inline const rev_set *param_set(const rule_record *r) { return model_detail::embedded<const rev_set>(r, rule_record_off::param_set); }
inline const fp_set *rule_fp_set(const rule_record *r) { return model_detail::embedded<const fp_set>(r, rule_record_off::rule_fp_set); }
inline const rule_record *next_rule(const rule_record *r) { return load_ptr<const rule_record>(r, rule_record_off::next_rule); }
inline std::int32_t rule_flags(const rule_record *r) { return load_i32(r, rule_record_off::rule_flags); }
inline char flow_letter(const rule_record *r) { return load<char>(r, rule_record_off::flow_letter); }
inline const char *flow_prefix(const rule_record *r) { return load_ptr<const char>(r, rule_record_off::flow_prefix); }
inline std::uint64_t flow_prefix_length(const rule_record *r) { return load_u64(r, rule_record_off::flow_prefix_length); }
inline std::int32_t flow_match(const rule_record *r) { return load_i32(r, rule_record_off::flow_match); }

// ---- fp_set -----------------------------------------------------------------------------------
inline const rev_set *fp_scripts(const fp_set *s) { return model_detail::embedded<const rev_set>(s, fp_set_off::fp_scripts); }
// The stored array of item-list heads itself (fp_list_count 8-byte pointers), or NULL.
inline const void *fp_lists(const fp_set *s) { return load_ptr<const void>(s, fp_set_off::fp_lists); }
inline std::int32_t fp_list_count(const fp_set *s) { return load_i32(s, fp_set_off::fp_list_count); }
// Entry i of fp_lists: the first false-positive item (linked by next_rule) of the i-th key of
// fp_scripts in the set's sorted order. NULL when the entry is NULL, when there is no array, or
// when i lies outside [0, fp_list_count): a key index beyond the array is never read.
inline const rule_record *fp_list(const fp_set *s, std::int64_t i) {
  const void *array = fp_lists(s);
  if (array == nullptr || i < 0 || i >= fp_list_count(s)) return nullptr;
  return load_ptr<const rule_record>(array, static_cast<std::size_t>(i) * 8);
}

// ---- param_pattern ----------------------------------------------------------------------------
inline pcre *param_code(const param_pattern *p) { return load_ptr<pcre>(p, param_pattern_off::param_code); }
inline pcre_extra *param_extra(const param_pattern *p) { return load_ptr<pcre_extra>(p, param_pattern_off::param_extra); }
inline std::int32_t param_code_size(const param_pattern *p) { return load_i32(p, param_pattern_off::param_code_size); }
inline std::int32_t param_log_mode(const param_pattern *p) { return load_i32(p, param_pattern_off::param_log_mode); }
inline const param_pattern *next_param_pattern(const param_pattern *p) {
  return load_ptr<const param_pattern>(p, param_pattern_off::next_param_pattern);
}

// ---- Map values -------------------------------------------------------------------------------
// function_letters value (at least 3 bytes): byte 0 is the letter the flow records for the
// function; bytes 1 and 2 go to hosts, byte 2 being an ASCII digit of parameter flags.
inline char function_letter(const void *value) { return load<char>(value, 0); }
inline char function_hook_byte(const void *value) { return load<char>(value, 1); }
inline char function_param_flags(const void *value) { return load<char>(value, 2); }
// letter_functions value: the NUL-terminated function name itself.
inline const char *letter_function_name(const void *value) { return static_cast<const char *>(value); }
// script_rules_index value (8 bytes): string pointer naming the stem of a per-script rules file.
inline const char *script_index_stem(const void *value) { return load_ptr<const char>(value, 0); }

// ---- Current model ----------------------------------------------------------------------------
// The current root (NULL while no database is loaded) and five references into it. The five are
// NULL while no first-generation database is loaded and while the second-generation database is in
// use (the current root is then an all-zero root carrying only the whitelist).
rules_root *current_root();
map *current_function_letters();
map *current_domain_names();
map *current_flagged_functions();
const fp_set *current_global_fp_set();
const rev_set *current_target_set();

// Makes root current with its five references (a first-generation database); NULL clears all six.
// The chain index is built for it unless build_index is false (the caller then provides one).
void set_current_model(rules_root *root, bool build_index = true);
// Makes root current with the five references NULL (the second-generation database's empty root).
void set_current_root_only(rules_root *root);
// Nothing loaded: the root and the five references NULL.
void clear_current_model();

}  // namespace vrex
