#include "compiler/rules_builder.h"

#include <pcre.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>

#include <vrex/vrex.h>

#include "shared-storage/dumper.h"
#include "util/bytes.h"

namespace vrex::rulesdb {

// Sets both text and regex, so lay_pattern_block stores the readable source beside the compiled
// code.
Pattern compiled(const std::string &regex, int options) {
  Pattern p;
  p.text = regex;
  p.regex = regex;
  p.options = options;
  return p;
}

// With regex left unset, lay_pattern_block stops after the text, and the size and code fields stay
// zero.
Pattern text_only(const std::string &text) {
  Pattern p;
  p.text = text;
  return p;
}

// text_length is not set here, so lay_matcher derives it from the text: the prefix "abc" is stored
// with length 3.
Matcher prefix_test(const std::string &prefix) {
  Matcher m;
  m.match_kind = 1;
  m.pattern = text_only(prefix);
  return m;
}

Matcher regex_test(const std::string &regex) {
  Matcher m;
  m.match_kind = 2;
  m.pattern = compiled(regex);
  return m;
}

// The returned index is what a chain's rules list refers to. It stays right only while all_rules
// is appended to, since lay_database resolves indexes by position.
std::size_t Database::add_rule(Rule rule) {
  all_rules.push_back(std::move(rule));
  return all_rules.size() - 1;
}

// Adds a function entry on each call, but a letter keeps the first name given for it. After
// hook("a", 'x', ...) and hook("b", 'x', ...) there are two function_letters entries and one
// letter_functions entry, 'x' with "a".
void Database::hook(const std::string &name, char letter, char param_flags, char hook_byte) {
  // The initializer takes hook_byte before param_flags, the reverse of this function's parameters.
  // Both are char, so swapping them would still compile.
  function_letters.push_back({name, letter, hook_byte, param_flags});
  for (const auto &lf : letter_functions)
    if (lf.first == letter) return;
  letter_functions.emplace_back(letter, name);
}

// Reads at most 16 bytes and stops at a NUL, so keys that agree in their first 16 bytes share a
// hash and a chain. For "a" the result is 5381 * 33 = 177573, XORed with 97, which is 177604.
// Bytes are sign-extended first: 0xE9 enters as 0xFFFFFFE9 and flips the upper bits too. Stored
// nodes carry this value, so a change here changes the file contents.
std::uint32_t stored_map_hash(const char *key) {
  std::uint32_t h = 5381;
  for (int i = 0; i < 16 && key[i] != '\0'; ++i)
    h = (h * 33) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(key[i])));
  return h;
}

namespace {

using u8 = unsigned char;

// ---- Compiled patterns --------------------------------------------------------------------------

struct CompiledCode {
  std::vector<u8> code;   // the compiled pattern as PCRE keeps it in memory
  std::vector<u8> study;  // its study data block, empty when not studied
};

// Texts are stored NUL-terminated and keys are hashed up to the first NUL, so an embedded one
// would silently shorten them. The what argument only names the input in the message.
void require_no_nul(const std::string &s, const char *what) {
  if (s.find('\0') != std::string::npos) throw std::invalid_argument(std::string(what) + " holds a NUL byte");
}

// Patterns are compiled once per process and copied into every region that uses them, so the two
// images of a dump get identical bytes.
const CompiledCode &compile(const std::string &regex, int options, bool study) {
  // The returned references point into this map and stay valid when later patterns are added,
  // because std::map does not move its nodes.
  static std::map<std::tuple<std::string, int, bool>, CompiledCode> cache;
  const auto key = std::make_tuple(regex, options, study);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // pcre_compile takes a C string and would compile only the part before a NUL. The check comes
  // before the insertion, so a rejected pattern does not enter the cache.
  require_no_nul(regex, "pattern");

  const char *error = nullptr;
  int offset = 0;
  // The null last argument selects PCRE's built-in character tables, so the copied code does not
  // depend on a table block allocated by this process.
  pcre *code = pcre_compile(regex.c_str(), options, &error, &offset, nullptr);
  if (code == nullptr)
    throw std::invalid_argument("pattern /" + regex + "/ does not compile: " + (error ? error : "?"));
  CompiledCode out;
  std::size_t size = 0;
  // A compiled pattern is one contiguous block, so this size is enough to copy it byte for byte.
  pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size);
  out.code.assign(reinterpret_cast<const u8 *>(code), reinterpret_cast<const u8 *>(code) + size);
  if (study) {
    // The option asks for an extra block even when studying finds nothing useful. If the study
    // fails and returns null, out.study stays empty and lay_code later reports a null extra
    // pointer.
    pcre_extra *extra = pcre_study(code, PCRE_STUDY_EXTRA_NEEDED, &error);
    if (extra != nullptr && (extra->flags & PCRE_EXTRA_STUDY_DATA) && extra->study_data != nullptr) {
      std::size_t study_size = 0;
      pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &study_size);
      const u8 *s = static_cast<const u8 *>(extra->study_data);
      out.study.assign(s, s + study_size);
    }
    // This also releases the study data, so its bytes must have been copied by now.
    pcre_free_study(extra);
  }
  pcre_free(code);
  return cache.emplace(key, std::move(out)).first->second;
}

// ---- Layout inside a region ---------------------------------------------------------------------

// One pass of laying records into a region. Every allocation is zero-filled, so reserved fields
// are zero and two passes over the same description give identical bytes except for pointers.
struct Layout {
  // Block offsets are measured from this base, and stored sets name it as their owner.
  u8 *region = nullptr;
  bool full = false;      // an allocation failed: the region is too small
  std::size_t high = 0;   // end offset of the highest block handed out
};

// Once full is set, further calls return null without touching the region, so callers may make
// several allocations and check them together. A size of zero or above INT32_MAX throws instead,
// because brp_calloc takes a 32-bit count and a larger region would not help.
u8 *alloc(Layout &L, std::size_t n) {
  if (L.full) return nullptr;
  if (n == 0 || n > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("record size out of range");
  u8 *p = static_cast<u8 *>(brp_calloc(L.region, static_cast<std::int32_t>(n), 1));
  if (p == nullptr) {
    L.full = true;
    return nullptr;
  }
  // Takes the maximum rather than the latest end, so high stays right even if the allocator places
  // a block below an earlier one. A 40-byte block at offset 4096 ends at 4136.
  L.high = std::max(L.high, static_cast<std::size_t>(p - L.region) + n);
  return p;
}

// A NUL-terminated copy of s in the region.
u8 *lay_string(Layout &L, const std::string &s) {
  require_no_nul(s, "text");
  // The extra byte is the terminator, already zero from alloc. It also means that an empty string
  // asks for one byte and not for zero, which alloc would reject.
  u8 *p = alloc(L, s.size() + 1);
  if (p != nullptr) std::memcpy(p, s.data(), s.size());
  return p;
}

// Stores a string pointer (NULL when s is absent) and, when length_off is given, its length.
bool lay_string_field(Layout &L, u8 *rec, std::size_t off, const std::optional<std::string> &s,
                      std::optional<std::size_t> length_off = std::nullopt,
                      std::optional<std::uint64_t> length = std::nullopt) {
  // An absent string leaves the pointer field zero and is not a failure; false means only that the
  // region is full.
  if (s) {
    u8 *p = lay_string(L, *s);
    if (p == nullptr) return false;
    store_ptr(rec, off, p);
  }
  // An explicit length wins over the real one, so a description can store a length that disagrees
  // with its text. "php" gives 3 without an override and 10 with an override of 10; an absent
  // string without one gives 0.
  if (length_off) store<std::uint64_t>(rec, *length_off, length.value_or(s ? s->size() : 0));
  return true;
}

// Copies a compiled pattern into the region; returns its code and (when studied) its pcre_extra
// block, whose study-data pointer names the region's copy of the study data.
bool lay_code(Layout &L, const CompiledCode &cc, u8 **code, u8 **extra) {
  *code = alloc(L, cc.code.size());
  if (*code == nullptr) return false;
  std::memcpy(*code, cc.code.data(), cc.code.size());
  // Callers pass a null extra when their record has no field for study data.
  if (extra == nullptr) return true;
  *extra = nullptr;
  if (cc.study.empty()) return true;
  // One check after both allocations is enough: if the first fails, full is set and the second
  // returns null as well.
  u8 *block = alloc(L, sizeof(pcre_extra));
  u8 *study = alloc(L, cc.study.size());
  if (block == nullptr || study == nullptr) return false;
  std::memcpy(study, cc.study.data(), cc.study.size());
  // Only the study-data flag is raised. The other pcre_extra fields stay zero, and PCRE ignores
  // them because their flags are not set.
  store<unsigned long>(block, offsetof(pcre_extra, flags), PCRE_EXTRA_STUDY_DATA);
  store_ptr(block, offsetof(pcre_extra, study_data), study);
  *extra = block;
  return true;
}

bool lay_pattern_block(Layout &L, u8 *block, const Pattern &p) {
  if (!lay_string_field(L, block, pattern_block_off::pattern_text, p.text)) return false;
  if (!p.regex) return true;
  const CompiledCode &cc = compile(*p.regex, p.options, p.study);
  u8 *code = nullptr, *extra = nullptr;
  if (!lay_code(L, cc, &code, &extra)) return false;
  if (p.match_limit) {
    if (extra == nullptr && (extra = alloc(L, sizeof(pcre_extra))) == nullptr) return false;
    const unsigned long flags = load<unsigned long>(extra, offsetof(pcre_extra, flags));
    store<unsigned long>(extra, offsetof(pcre_extra, flags), flags | PCRE_EXTRA_MATCH_LIMIT);
    store<unsigned long>(extra, offsetof(pcre_extra, match_limit), *p.match_limit);
  }
  store<std::int32_t>(block, pattern_block_off::pattern_size, static_cast<std::int32_t>(cc.code.size()));
  store_ptr(block, pattern_block_off::pattern_code, code);
  store_ptr(block, pattern_block_off::pattern_extra, extra);
  return true;
}

bool lay_matcher(Layout &L, u8 *m, const Matcher &spec) {
  store<std::int32_t>(m, param_matcher_off::match_kind, spec.match_kind);
  // As with the string fields, an explicit text_length overrides the real size, and a matcher
  // without text gets 0.
  const std::int32_t length =
      spec.text_length.value_or(spec.pattern.text ? static_cast<std::int32_t>(spec.pattern.text->size()) : 0);
  store<std::int32_t>(m, param_matcher_off::text_length, length);
  return lay_pattern_block(L, m + param_matcher_off::matcher_pattern, spec.pattern);
}

// A map in its stored form at rec (32 bytes): the bucket count is the smallest power of two that
// holds every node, and each chain lists its nodes newest first, as inserting the entries in this
// order one by one leaves them. A repeated key keeps its first place and takes the later value.
bool lay_map(Layout &L, u8 *rec, const std::vector<std::pair<std::string, std::string>> &entries) {
  // Repeats are merged before anything is allocated, so the bucket count and the stored node count
  // cover distinct keys only. The entries a=1, b=2, a=3 become a=3, b=2.
  std::vector<std::pair<std::string, std::string>> unique;
  for (const auto &e : entries) {
    require_no_nul(e.first, "map key");
    auto it = std::find_if(unique.begin(), unique.end(), [&](const auto &u) { return u.first == e.first; });
    if (it != unique.end())
      it->second = e.second;
    else
      unique.push_back(e);
  }
  // An empty map is left as an all-zero record: null bucket array, no buckets, no nodes.
  if (unique.empty()) return true;
  // One entry gives 1 bucket; five entries go through 1, 2 and 4 and end at 8.
  std::uint32_t buckets = 1;
  while (buckets < unique.size()) buckets *= 2;
  u8 *array = alloc(L, std::size_t{buckets} * 8);
  if (array == nullptr) return false;
  for (const auto &[key, value] : unique) {
    // Key length with its terminator, rounded up to a multiple of 8 so that the value starts at an
    // 8-byte offset within the node. A 7-character key takes 8 bytes, an 8-character key takes 16.
    const std::size_t k = (key.size() + 1 + 7) / 8 * 8;
    // A node is a 24-byte header, the padded key and the value in one block. At least one value
    // byte is reserved, so the value pointer stays inside the node even for an empty value.
    u8 *node = alloc(L, 24 + k + std::max<std::size_t>(value.size(), 1));
    if (node == nullptr) return false;
    const std::uint32_t h = stored_map_hash(key.c_str());
    store<std::uint32_t>(node, 0, h);
    store_ptr(node, 8, node + 24 + k);
    // The terminator and padding are not written, since the node is already zero.
    std::memcpy(node + 24, key.data(), key.size());
    std::memcpy(node + 24 + k, value.data(), value.size());
    // The mask picks a bucket only because the count is a power of two. With 8 buckets, hash
    // 177604 gives 177604 & 7 = 4, which is byte offset 32.
    const std::size_t slot = std::size_t{h & (buckets - 1)} * 8;
    store_ptr(node, 16, load_ptr<void>(array, slot));  // link at the front of its chain
    store_ptr(array, slot, node);
  }
  store_ptr(rec, 0, array);
  store<std::uint32_t>(rec, 8, buckets);
  store<std::uint32_t>(rec, 12, static_cast<std::uint32_t>(unique.size()));
  return true;
}

// Presence-only maps store the int 1 for every key.
bool lay_key_map(Layout &L, u8 *rec, const std::vector<std::string> &keys) {
  std::vector<std::pair<std::string, std::string>> entries;
  const std::int32_t one = 1;
  // The int is copied in the machine's own byte order, four bytes per key.
  for (const auto &k : keys) entries.emplace_back(k, std::string(reinterpret_cast<const char *>(&one), 4));
  return lay_map(L, rec, entries);
}

// Set order: byte by byte as signed chars, a proper prefix first.
bool signed_less(const std::string &a, const std::string &b) {
  // Comparing as signed char puts bytes from 0x80 up before ASCII: 0xE9 counts as -23 and sorts
  // ahead of 'a'. Plain std::string comparison would order them the other way, so the sets must be
  // sorted with this function.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// After reversal, texts with the same ending sort next to each other: "a.php" becomes "php.a" and
// "b.php" becomes "php.b".
std::string reversed(const std::string &s) { return std::string(s.rbegin(), s.rend()); }

// A reverse-ordered set at rec (24 bytes) over items already reversed and sorted; array and items
// come from the region, which the set names as its owner. No items: an all-zero set.
bool lay_sorted_set(Layout &L, u8 *rec, const std::vector<std::string> &items) {
  // The order of items is not checked here. Both callers, lay_set through set_items and
  // lay_fp_set, sort with signed_less first.
  if (items.empty()) return true;
  u8 *array = alloc(L, items.size() * 8);
  if (array == nullptr) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    u8 *item = lay_string(L, items[i]);
    if (item == nullptr) return false;
    store_ptr(array, i * 8, item);
  }
  store_ptr(rec, 0, array);
  store<std::uint32_t>(rec, 8, static_cast<std::uint32_t>(items.size()));
  store<std::uint32_t>(rec, 12, static_cast<std::uint32_t>(items.size()));
  store_ptr(rec, 16, L.region);
  return true;
}

// The stored order of a set of texts: reversed, sorted, repeated texts once.
std::vector<std::string> set_items(const std::vector<std::string> &texts) {
  std::vector<std::string> items;
  for (const auto &t : texts) {
    require_no_nul(t, "set text");
    items.push_back(reversed(t));
  }
  // Sorting has to come first, because std::unique drops only neighbouring repeats.
  std::sort(items.begin(), items.end(), signed_less);
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

bool lay_set(Layout &L, u8 *rec, const std::vector<std::string> &texts) { return lay_sorted_set(L, rec, set_items(texts)); }

// A list of false-positive items (rule records carrying only flow_pattern), linked by next_rule.
u8 *lay_fp_items(Layout &L, const std::vector<Pattern> &items) {
  // Null is returned both for an empty list and for a full region, so a caller must deal with
  // empty lists before calling.
  u8 *first = nullptr, *prev = nullptr;
  for (const auto &p : items) {
    u8 *item = alloc(L, kRuleRecordSize);
    if (item == nullptr || !lay_pattern_block(L, item + rule_record_off::flow_pattern, p)) return nullptr;
    if (prev != nullptr)
      store_ptr(prev, rule_record_off::next_rule, item);
    else
      first = item;
    prev = item;
  }
  return first;
}

// An fp_set at rec (40 bytes): entry i of fp_lists is the list of the i-th key in set order.
bool lay_fp_set(Layout &L, u8 *rec, const FalsePositives &fp) {
  // Pairs the reversed key with a pointer to its list, so sorting the keys carries the lists along
  // and position i means the same in the set and in fp_lists.
  std::vector<std::pair<std::string, const std::vector<Pattern> *>> keyed;
  for (const auto &[key, items] : fp.lists) {
    require_no_nul(key, "false-positive key");
    keyed.emplace_back(reversed(key), &items);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return signed_less(a.first, b.first); });
  // After sorting, equal keys are neighbours. They are refused rather than merged, since dropping
  // one would shift the set against fp_lists.
  for (std::size_t i = 1; i < keyed.size(); ++i)
    if (keyed[i].first == keyed[i - 1].first) throw std::invalid_argument("false-positive key given twice");

  std::vector<std::string> items;
  for (const auto &k : keyed) items.push_back(k.first);
  if (!lay_sorted_set(L, rec + fp_set_off::fp_scripts, items)) return false;

  const std::int32_t count = fp.list_count.value_or(static_cast<std::int32_t>(keyed.size()));
  // The array covers the keys even if list_count is smaller, and grows with null entries if it is
  // larger. Two keys with a count of 5 give five entries, the last three null; a count of 1 still
  // gives two entries but stores 1. A negative count is stored as given and does not affect the
  // size.
  const std::size_t entries = std::max<std::size_t>(keyed.size(), count > 0 ? static_cast<std::size_t>(count) : 0);
  if (entries > 0) {
    u8 *array = alloc(L, entries * 8);
    if (array == nullptr) return false;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      // A key with no items keeps a null entry. Skipping it here leaves only one meaning for a
      // null from lay_fp_items: out of space.
      if (keyed[i].second->empty()) continue;
      u8 *first = lay_fp_items(L, *keyed[i].second);
      if (first == nullptr) return false;
      store_ptr(array, i * 8, first);
    }
    store_ptr(rec, fp_set_off::fp_lists, array);
  }
  store<std::int32_t>(rec, fp_set_off::fp_list_count, count);
  return true;
}

// Returns null only when the region is full. next_rule is left zero, for lay_rule_list to fill in.
u8 *lay_rule(Layout &L, const Rule &r) {
  namespace o = rule_record_off;
  u8 *rec = alloc(L, kRuleRecordSize);
  if (rec == nullptr) return nullptr;
  store<std::uint64_t>(rec, o::rule_id, r.rule_id);
  if (!lay_string_field(L, rec, o::rule_name, r.rule_name)) return nullptr;
  if (!lay_pattern_block(L, rec + o::flow_pattern, r.flow_pattern)) return nullptr;
  store<std::int32_t>(rec, o::uppercase_mode, r.uppercase_mode);
  if (!lay_matcher(L, rec + o::param_test, r.param_test) || !lay_matcher(L, rec + o::param0_test, r.param0_test) ||
      !lay_matcher(L, rec + o::param1_test, r.param1_test))
    return nullptr;
  if (!lay_string_field(L, rec, o::param_suffix, r.param_suffix, o::param_suffix_length, r.param_suffix_length))
    return nullptr;
  store<std::int32_t>(rec, o::script_test_kind, r.script_test_kind);
  if (!lay_string_field(L, rec, o::script_suffix, r.script_suffix, o::script_suffix_length, r.script_suffix_length))
    return nullptr;
  if (r.script_pattern) {
    // Compiled without options or study data, because the record has fields for the code and its
    // size but is given no extra block.
    const CompiledCode &cc = compile(*r.script_pattern, 0, false);
    u8 *code = nullptr;
    if (!lay_code(L, cc, &code, nullptr)) return nullptr;
    store<std::int32_t>(rec, o::script_pattern_size, static_cast<std::int32_t>(cc.code.size()));
    store_ptr(rec, o::script_pattern, code);
  }
  store<std::int32_t>(rec, o::mail_rule, r.mail_rule);
  store<std::int32_t>(rec, o::rule_level, r.rule_level);
  // Absent and empty differ in the result: an absent list leaves a null pointer, while an empty
  // one gives a pointer to an all-zero map record.
  if (r.rule_functions) {
    u8 *m = alloc(L, kMapRecordSize);
    if (m == nullptr || !lay_key_map(L, m, *r.rule_functions)) return nullptr;
    store_ptr(rec, o::rule_functions, m);
  }
  store<std::int32_t>(rec, o::functions_only, r.functions_only);
  store<std::int32_t>(rec, o::rule_type, r.rule_type);
  store<std::int32_t>(rec, o::file_mode, r.file_mode);
  store<std::int32_t>(rec, o::uses_param_set, r.uses_param_set);
  if (!lay_set(L, rec + o::param_set, r.param_set)) return nullptr;
  if (!lay_fp_set(L, rec + o::rule_fp_set, r.rule_fp_set)) return nullptr;
  store<std::int32_t>(rec, o::rule_flags, r.rule_flags);
  store<char>(rec, o::flow_letter, r.flow_letter);
  if (!lay_string_field(L, rec, o::flow_prefix, r.flow_prefix, o::flow_prefix_length, r.flow_prefix_length))
    return nullptr;
  store<std::int32_t>(rec, o::flow_match, r.flow_match);
  return rec;
}

// Rules linked by next_rule in the given order; their records in *out when out is given.
u8 *lay_rule_list(Layout &L, const std::vector<Rule> &rules, std::vector<u8 *> *out) {
  // Null can mean an empty list or a full region, so callers that must tell them apart look at
  // L.full.
  u8 *first = nullptr, *prev = nullptr;
  for (const auto &r : rules) {
    u8 *rec = lay_rule(L, r);
    if (rec == nullptr) return nullptr;
    if (prev != nullptr)
      store_ptr(prev, rule_record_off::next_rule, rec);
    else
      first = rec;
    prev = rec;
    // Records are collected in list order, so position i in out belongs to the rule whose add_rule
    // index is i.
    if (out != nullptr) out->push_back(rec);
  }
  return first;
}

// The result goes into pointer slot 0 of the region. Null may mean a full region or that
// root_in_slot0 is off; lay_into tells these apart by L.full.
void *lay_database(Layout &L, const Database &db) {
  namespace o = rules_root_off;
  u8 *root = alloc(L, kRulesRootSize);
  if (root == nullptr) return nullptr;

  u8 *prev = nullptr;
  for (const auto &pp : db.param_patterns) {
    u8 *rec = alloc(L, kParamPatternSize);
    if (rec == nullptr) return nullptr;
    // An entry without a regex still gets a record and its place in the list, with null code.
    if (pp.regex) {
      const CompiledCode &cc = compile(*pp.regex, pp.options, pp.study);
      u8 *code = nullptr, *extra = nullptr;
      if (!lay_code(L, cc, &code, &extra)) return nullptr;
      store_ptr(rec, param_pattern_off::param_code, code);
      store_ptr(rec, param_pattern_off::param_extra, extra);
      store<std::int32_t>(rec, param_pattern_off::param_code_size, static_cast<std::int32_t>(cc.code.size()));
    }
    store<std::int32_t>(rec, param_pattern_off::param_log_mode, pp.param_log_mode);
    // The first record hangs from the root and later ones from their predecessor, which keeps the
    // order of the description.
    store_ptr(prev != nullptr ? prev : root, prev != nullptr ? param_pattern_off::next_param_pattern : o::param_patterns,
              rec);
    prev = rec;
  }

  std::vector<std::pair<std::string, std::string>> letters;
  // The value is four bytes: letter, hook byte, parameter flags and a zero. When a name was hooked
  // twice, lay_map keeps the later bytes.
  for (const auto &f : db.function_letters) letters.emplace_back(f.name, std::string{f.letter, f.hook_byte, f.param_flags, '\0'});
  if (!lay_map(L, root + o::function_letters, letters)) return nullptr;
  if (!lay_key_map(L, root + o::domain_names, db.domain_names)) return nullptr;

  std::vector<u8 *> rules;
  u8 *first_rule = lay_rule_list(L, db.all_rules, &rules);
  // first_rule is also null for a database without rules, so the flag is tested and not the
  // pointer.
  if (L.full) return nullptr;
  store_ptr(root, o::all_rules, first_rule);

  u8 *prev_chain = nullptr;
  for (const auto &c : db.chains) {
    u8 *chain = alloc(L, kRulesChainSize);
    if (chain == nullptr) return nullptr;
    store<std::uint32_t>(chain, rules_chain_off::chain_key, c.chain_key);
    if (!lay_string_field(L, chain, rules_chain_off::chain_name, c.chain_name)) return nullptr;
    store<std::int32_t>(chain, rules_chain_off::check_always, c.check_always);
    u8 *prev_link = nullptr;
    for (std::size_t index : c.rules) {
      // The index is checked before use, and since measuring runs this code first, a bad index
      // throws before any file is created.
      if (index >= rules.size()) throw std::invalid_argument("chain links a rule index beyond all_rules");
      // Chains reach rules through separate link records, so one rule can be in several chains
      // while its next_rule field still serves the all_rules list.
      u8 *link = alloc(L, kRuleLinkSize);
      if (link == nullptr) return nullptr;
      store_ptr(link, rule_link_off::link_rule, rules[index]);
      store_ptr(prev_link != nullptr ? prev_link : chain,
                prev_link != nullptr ? rule_link_off::next_link : rules_chain_off::chain_rules, link);
      prev_link = link;
    }
    store_ptr(prev_chain != nullptr ? prev_chain : root, prev_chain != nullptr ? rules_chain_off::next_chain : o::chains,
              chain);
    prev_chain = chain;
  }

  std::vector<std::pair<std::string, std::string>> names;
  // lay_map copies values without adding a terminator, so the NUL is made part of the value. A
  // zero letter is refused there, as its key would hold a NUL.
  for (const auto &[letter, name] : db.letter_functions) names.emplace_back(std::string(1, letter), name + '\0');
  if (!lay_map(L, root + o::letter_functions, names)) return nullptr;
  std::vector<std::pair<std::string, std::string>> wl;
  // The value is eight zero bytes per key, placed at an 8-byte offset in the node.
  for (const auto &k : db.whitelist_slot_keys) wl.emplace_back(k, std::string(8, '\0'));
  if (!lay_map(L, root + o::whitelist, wl)) return nullptr;
  if (!lay_key_map(L, root + o::flagged_functions, db.flagged_functions)) return nullptr;
  if (!lay_fp_set(L, root + o::global_fp_set, db.global_fp_set)) return nullptr;
  store<std::int64_t>(root, o::database_signature, db.database_signature);
  if (!lay_set(L, root + o::target_set, db.target_set)) return nullptr;
  return db.root_in_slot0 ? root : nullptr;
}

void *lay_script_index(Layout &L, const ScriptRulesIndex &index) {
  u8 *m = alloc(L, kMapRecordSize);
  if (m == nullptr) return nullptr;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto &[key, stem] : index.entries) {
    u8 *s = nullptr;
    // An absent stem stays a null pointer in the map; only a failed copy of a present stem ends
    // the layout.
    if (stem && (s = lay_string(L, *stem)) == nullptr) return nullptr;
    std::string value(8, '\0');
    // The string serves as an 8-byte carrier: the address of the stem's copy in the region is
    // written into it, and lay_map then copies those bytes into the node.
    store_ptr(value.data(), 0, s);
    entries.emplace_back(key, value);
  }
  if (!lay_map(L, m, entries)) return nullptr;
  return index.root_in_slot0 ? m : nullptr;
}

// ---- Regions, dumps and mapped dumps --------------------------------------------------------------

using LayoutFn = std::function<void *(Layout &)>;
constexpr std::uint64_t kPointerSlots = 4;

// Lays the description into a fresh region of `size` bytes at area; throws when it does not fit.
void lay_into(void *area, std::size_t size, const LayoutFn &fn, bool *fits = nullptr, std::size_t *high = nullptr) {
  // The allocator state must be set up in the area before the pointer table or any record can be
  // allocated.
  if (brp_malloc_init2(area, size) != 0) throw std::logic_error("region too small to initialise");
  Layout L;
  L.region = static_cast<u8 *>(area);
  if (brp_make_pointers_table(area, kPointerSlots) != 0) {
    L.full = true;
  } else {
    const u8 *table = load_ptr<u8>(area, BRP_OFF_POINTERS_TABLE);
    // The table is not allocated through alloc, so high has to start at its end, 4 * 8 = 32 bytes
    // past its start. Otherwise an empty description would measure too small.
    L.high = static_cast<std::size_t>(table - L.region) + kPointerSlots * 8;
  }
  void *slot0 = L.full ? nullptr : fn(L);
  if (fits != nullptr) *fits = !L.full;
  if (high != nullptr) *high = L.high;
  // With fits given, lack of space is a normal answer that makes measure try a larger region.
  // Without it the size came from measure, so lack of space means that two runs of the callback
  // differed.
  if (L.full) {
    if (fits == nullptr) throw std::logic_error("region layout did not fit its measured size");
    return;
  }
  if (slot0 != nullptr) brp_set_pointer_to_number(area, 0, slot0);
}

// The region size a description needs: laid out in ever larger trial regions, then the highest
// block end plus room for the free remainder the allocator leaves behind.
std::size_t measure(const LayoutFn &fn) {
  // Trial sizes double from 64 KiB up to and including 1 GiB. If the records end at offset 70000,
  // the 65536-byte trial fails, the 131072-byte one fits, and the result is 70064. An exception
  // from the callback leaves at once, without another trial.
  for (std::size_t size = std::size_t{1} << 16; size <= (std::size_t{1} << 30); size *= 2) {
    Region trial(size);
    bool fits = false;
    std::size_t high = 0;
    lay_into(trial.data(), size, fn, &fits, &high);
    if (fits) return high + 64;
  }
  throw std::invalid_argument("description needs a region of more than 1 GiB");
}

Region build(const LayoutFn &fn) {
  const std::size_t size = measure(fn);
  Region r(size);
  lay_into(r.data(), size, fn);
  return r;
}

void write_file(const std::string &path, const void *data, std::size_t n) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error(path + ": cannot create: " + std::strerror(errno));
  const bool ok = std::fwrite(data, 1, n, f) == n;
  // The first error is kept, so a later flush or close cannot replace the cause. Both still run
  // after a failed write, because buffered data may fail only there and the file must be closed.
  int error = ok ? 0 : errno;
  if (std::fflush(f) != 0 && error == 0) error = errno;
  if (std::fclose(f) != 0 && error == 0) error = errno;
  if (!ok || error != 0) throw std::runtime_error(path + ": cannot write: " + std::strerror(error != 0 ? error : EIO));
}

// Maps total bytes at the first free address of the sequence first, first + step, ... (64 tries),
// so that the same process and source lay records at the same address on any machine; *next (when
// set) moves past the range taken.
unsigned char *map_at_fixed_address(std::uintptr_t first, std::uintptr_t step, std::size_t total,
                                    std::uintptr_t *next) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    void *want = reinterpret_cast<void *>(first + static_cast<std::uintptr_t>(attempt) * step);
    void *got = mmap(want, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) {
      if (next != nullptr) *next = reinterpret_cast<std::uintptr_t>(want) + step;
      return static_cast<unsigned char *>(got);
    }
    if (got != MAP_FAILED) munmap(got, total);  // kernels without MAP_FIXED_NOREPLACE treat it as a hint
  }
  throw std::runtime_error("no free address range to lay out a dump");
}

// The dump file: the region and a twin laid out identically at an address that differs by a
// non-multiple of 256, so that every pointer differs from its twin in its first byte. The region
// holds absolute pointers, so both are laid out at one fixed address (unmapped again afterwards):
// the same description gives the same file bytes in every run and on every machine.
void write_dump_file(const LayoutFn &fn, std::size_t size, const std::string &path) {
  constexpr std::uintptr_t kDumpAddress = 0x4c0000000000;
  const std::size_t twin_offset = (size + 4095) / 4096 * 4096 + 1;
  const std::size_t total = twin_offset + size;
  unsigned char *area = map_at_fixed_address(kDumpAddress, std::uintptr_t{1} << 32, total, nullptr);
  u8 *region = area, *twin = area + twin_offset;
  int error = 0;
  try {
    lay_into(region, size, fn);
    lay_into(twin, size, fn);
    if (brp_dump_area(region, twin, path.c_str(), kDumpScrambleKey) != 0) error = errno != 0 ? errno : EIO;
  } catch (...) {
    munmap(area, total);
    throw;
  }
  munmap(area, total);
  if (error != 0) throw std::runtime_error(path + ": cannot write the dump: " + std::strerror(error));
}

// Mapped dumps are laid out in place at their recorded address, one fresh address range per file
// in this process, far from where the system places its own mappings, so that several mapped
// dumps of one test can be mapped back together.
void write_mapped_dump(const LayoutFn &fn, std::size_t size, const std::string &path) {
  static std::uintptr_t next_address = 0x5c0000000000;
  constexpr std::uintptr_t kStep = std::uintptr_t{1} << 30;
  const std::size_t total = kMappedDumpHeaderSize + size;
  const std::size_t length = (total + kStep - 1) / kStep * kStep;
  u8 *b = map_at_fixed_address(next_address, length, total, &next_address);
  void *base = b;
  lay_into(b + kMappedDumpHeaderSize, size, fn);
  store<std::int32_t>(b, 0, kMappedDumpMagic);
  store_ptr(b, 8, b);
  store<std::uint64_t>(b, 16, kMappedDumpHeaderSize);
  store<std::uint64_t>(b, 24, size);
  try {
    write_file(path, b, total);
  } catch (...) {
    munmap(base, total);
    throw;
  }
  munmap(base, total);
}

// forms is a bit mask, and both files can come from one measurement. The mapped form's name has
// "dump" appended, so ".rules" becomes ".rulesdump". With neither bit set the description is still
// laid out once, so bad input throws.
void write_forms(const LayoutFn &fn, const std::string &dump_path, unsigned forms) {
  const std::size_t size = measure(fn);
  if (forms & kDumpFile) write_dump_file(fn, size, dump_path);
  if (forms & kMappedDump) write_mapped_dump(fn, size, dump_path + "dump");
}

void ensure_dir(const std::string &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::runtime_error(dir + ": cannot create directory: " + ec.message());
}

std::string with_slash(const std::string &dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

}  // namespace

// The trailing parentheses zero the bytes, so a new region does not contain leftover heap data.
Region::Region(std::size_t size) : area_(new unsigned char[size]()), size_(size) {}

void *Region::slot0() const { return area_ ? brp_get_pointer_with_number(area_.get(), 0) : nullptr; }

Region build_region(const Database &db) {
  return build([&](Layout &L) { return lay_database(L, db); });
}

Region build_script_index_region(const ScriptRulesIndex &index) {
  return build([&](Layout &L) { return lay_script_index(L, index); });
}

// Slot 0 refers to the first rule. For an empty list the callback returns null and lay_into does
// not set the slot.
Region build_script_rules_region(const std::vector<Rule> &rules) {
  return build([&](Layout &L) -> void * { return lay_rule_list(L, rules, nullptr); });
}

// Does not create the directory, unlike the two script writers below; install_database does so
// before calling.
void write_rules(const Database &db, const std::string &rules_path, unsigned forms) {
  write_forms([&](Layout &L) { return lay_database(L, db); }, rules_path, forms);
}

void write_script_rules_index(const ScriptRulesIndex &index, const std::string &dir, unsigned forms) {
  ensure_dir(dir);
  write_forms([&](Layout &L) { return lay_script_index(L, index); }, with_slash(dir) + "autorules.slist", forms);
}

// The stem becomes the file name: directory "d" and stem "s" give "d/s.srule", and "d/s.sruledump"
// for the mapped form.
void write_script_rules(const std::vector<Rule> &rules, const std::string &dir, const std::string &stem,
                        unsigned forms) {
  ensure_dir(dir);
  write_forms([&](Layout &L) -> void * { return lay_rule_list(L, rules, nullptr); },
              with_slash(dir) + stem + ".srule", forms);
}

// Derives the mapped form from a dump already on disk instead of laying out a description, under
// the same name that write_forms would use.
void convert_to_mapped_dump(const std::string &dump_path) {
  if (brp_create_mmap_dump(dump_path.c_str(), (dump_path + "dump").c_str()) != 0)
    throw std::runtime_error("cannot convert " + dump_path + " into a mapped dump");
}

void install_database(const Database &db, const std::string &data_dir, const InstallOptions &options) {
  const std::string base = with_slash(data_dir);
  const std::string dir = options.versioned ? base + "sigs/PA_RULES_VERSION/" : base;
  ensure_dir(dir);
  write_rules(db, dir + ".rules", options.forms);
  if (options.lock_file) {
    // The lock file goes into the base directory even when the rules go into the versioned one.
    const std::string lock = base + ".vrex-lock";
    // write_file opens with "wb" and would truncate, so an existing lock file is left as it is.
    if (!std::filesystem::exists(lock)) write_file(lock, "", 0);
  }
}

// Creates the directory as a side effect, so the returned path, which ends in a slash, can be
// written to directly.
std::string script_rules_dir(const std::string &data_dir) {
  const std::string dir = with_slash(data_dir) + "scriptward.compiled.rules/";
  ensure_dir(dir);
  return dir;
}

}  // namespace vrex::rulesdb
