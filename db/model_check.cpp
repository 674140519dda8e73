#include "db/model_check.h"

#include <pcre.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "shared-storage/dumper.h"
#include "shared-storage/map.h"
#include "shared-storage/region.h"
#include "shared-storage/rev_set.h"
#include "util/bytes.h"
#include "util/pcre_util.h"

namespace vrex {
namespace {

// Bytes of a rule_record that readers touch (nothing at or beyond the end of flow_match).
constexpr std::size_t kRuleExtent = rule_record_off::flow_match + 4;
// The smallest map node: its three header fields and a key that is only its NUL.
constexpr std::size_t kMinMapNode = kMapNodeOffKey + 1;
// pcre_extra flags that stored databases use; any other one makes pcre_exec follow a pointer of
// the block (tables, mark, JIT code) that the region cannot vouch for.
constexpr unsigned long kExtraFlagsUsed =
    PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
// Room for a copy of a compiled pattern's header (64 bytes with PCRE 8 on LP64).
constexpr std::size_t kHeaderCopyCap = 256;

// The region under check.
struct span {
  std::uintptr_t start;
  std::size_t bytes;
};

span region_span(const void *start, std::size_t bytes) {
  return {reinterpret_cast<std::uintptr_t>(start), start != nullptr ? bytes : 0};
}

// n bytes at p lie inside the region (p is not NULL).
bool fits(const span &r, const void *p, std::uint64_t n) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return p != nullptr && a >= r.start && n <= r.bytes && a - r.start <= r.bytes - n;
}

// A NUL-terminated string inside the region.
bool string_fits(const span &r, const void *s) {
  if (!fits(r, s, 1)) return false;
  const std::size_t left = r.bytes - (reinterpret_cast<std::uintptr_t>(s) - r.start);
  return std::memchr(s, 0, left) != nullptr;
}

bool string_or_null(const span &r, const void *s) { return s == nullptr || string_fits(r, s); }

// A text of a stated length: read only when it is set and its length is not 0.
bool text_fits(const span &r, const void *s, std::uint64_t length) {
  return s == nullptr || length == 0 || fits(r, s, length);
}

// The most records of `extent` bytes that a list can visit before it must be repeating itself.
std::uint64_t list_budget(const span &r, std::size_t extent) { return r.bytes / extent; }

// ---- Compiled patterns ------------------------------------------------------------------------

// A stored pcre_extra block: inside the region, only the flags the format uses, and its study
// data inside the region when the block says it has some.
bool extra_sound(const span &r, const void *extra) {
  if (!fits(r, extra, sizeof(pcre_extra))) return false;
  const auto flags = load<unsigned long>(extra, offsetof(pcre_extra, flags));
  if ((flags & ~kExtraFlagsUsed) != 0) return false;
  if ((flags & PCRE_EXTRA_STUDY_DATA) == 0) return true;
  return fits(r, load_ptr<const void>(extra, offsetof(pcre_extra, study_data)), pcre_study_size());
}

// A stored compiled pattern (host or foreign byte order, which the loader may turn around later)
// with its optional study block. stored_size is the record's size field for it (above 0).
bool pattern_sound(const span &r, const void *code, std::int32_t stored_size, const void *extra) {
  if (code == nullptr) return true;  // never run and never converted
  const std::size_t header = pcre_head_size();
  if (header == 0 || header > kHeaderCopyCap || pcre_study_size() == 0) return false;
  if (stored_size <= 0 || !fits(r, code, header)) return false;

  // The header is examined in a copy, so that one in the other byte order is turned around here
  // and nowhere else.
  alignas(8) unsigned char head[kHeaderCopyCap];
  std::memcpy(head, code, header);
  auto *h = reinterpret_cast<pcre *>(head);
  std::size_t size = 0;
  int rc = pcre_fullinfo(h, nullptr, PCRE_INFO_SIZE, &size);
  const bool host_order = rc != PCRE_ERROR_BADENDIANNESS;
  if (!host_order) {
    if (pcre_pattern_to_host_byte_order(h, nullptr, nullptr) != 0) return false;
    rc = pcre_fullinfo(h, nullptr, PCRE_INFO_SIZE, &size);
  }
  if (rc != 0) return false;  // not a compiled pattern of this library (magic or mode)
  if (size < header || size > static_cast<std::size_t>(stored_size) || !fits(r, code, size)) return false;

  // pcre_exec finds the code behind the name table; it must start inside the block.
  const unsigned char *table = nullptr;
  int names = 0, entry = 0;
  if (pcre_fullinfo(h, nullptr, PCRE_INFO_NAMETABLE, &table) != 0 ||
      pcre_fullinfo(h, nullptr, PCRE_INFO_NAMECOUNT, &names) != 0 ||
      pcre_fullinfo(h, nullptr, PCRE_INFO_NAMEENTRYSIZE, &entry) != 0 || names < 0 || entry < 0)
    return false;
  const std::uint64_t code_start = (reinterpret_cast<std::uintptr_t>(table) - reinterpret_cast<std::uintptr_t>(head)) +
                                   static_cast<std::uint64_t>(names) * static_cast<std::uint64_t>(entry);
  if (code_start >= size) return false;
  // The code (opcodes, big-endian links and counts) reads the same in either byte order.
  unsigned long options = 0;  // PCRE_INFO_OPTIONS writes an unsigned long
  int captures = 0;
  if (pcre_fullinfo(h, nullptr, PCRE_INFO_OPTIONS, &options) != 0 ||
      pcre_fullinfo(h, nullptr, PCRE_INFO_CAPTURECOUNT, &captures) != 0 ||
      !pcre_code_sound(static_cast<const unsigned char *>(code), static_cast<std::size_t>(code_start), size,
                       (options & PCRE_UTF8) != 0, names, captures))
    return false;

  // In host order the header's character-table pointer is used as stored; it must be NULL, as
  // the compiler leaves it, since any other value names memory of the compiling process. Turning
  // the copy to host order clears exactly that pointer, so the copy must equal the original.
  if (host_order) {
    if (pcre_pattern_to_host_byte_order(h, nullptr, nullptr) != 0) return false;
    if (std::memcmp(head, code, header) != 0) return false;
  }
  return extra == nullptr || extra_sound(r, extra);
}

bool block_sound(const span &r, const pattern_block *p) {
  return pattern_size(p) <= 0 || pattern_sound(r, pattern_code(p), pattern_size(p), pattern_extra(p));
}

bool matcher_sound(const span &r, const param_matcher *m) {
  const pattern_block *p = matcher_pattern(m);
  switch (match_kind(m)) {
    case 1: {
      const std::int32_t n = text_length(m);
      return n <= 0 || text_fits(r, pattern_text(p), static_cast<std::uint64_t>(n));
    }
    case 2:
      return block_sound(r, p);
    default:
      return true;
  }
}

// ---- Maps and sets ----------------------------------------------------------------------------

// What the readers of a map do with its values.
enum class map_values {
  presence,      // only whether a key is there counts: values are never read
  letter_entry,  // function_letters: three bytes
  name,          // letter_functions: a NUL-terminated function name
  stem,          // script-rules index: an 8-byte string pointer, or NULL
};

bool map_value_sound(const span &r, const void *value, map_values kind) {
  if (value == nullptr) return true;  // reads as an absent key
  switch (kind) {
    case map_values::presence:
      return true;
    case map_values::letter_entry:
      return fits(r, value, 3);
    case map_values::name:
      return string_fits(r, value);
    case map_values::stem:
      return fits(r, value, 8) && string_or_null(r, script_index_stem(value));
  }
  return false;
}

bool map_sound(const span &r, const map *m, map_values kind) {
  if (!fits(r, m, kMapRecordSize)) return false;
  const std::uint32_t count = load_u32(m, kMapOffBucketCount);
  if (count == 0) return true;  // the bucket array is never read
  const void *buckets = load_ptr<const void>(m, kMapOffBuckets);
  if (!fits(r, buckets, std::uint64_t{count} * 8)) return false;
  // The chains of a map are disjoint: together they hold no more nodes than fit in the region.
  std::uint64_t left = list_budget(r, kMinMapNode);
  for (std::uint32_t i = 0; i < count; ++i) {
    for (const void *n = load_ptr<const void>(buckets, std::size_t{i} * 8); n != nullptr;
         n = load_ptr<const void>(n, kMapNodeOffNext)) {
      if (left-- == 0) return false;
      if (!fits(r, n, kMapNodeOffKey) || !string_fits(r, static_cast<const unsigned char *>(n) + kMapNodeOffKey))
        return false;
      if (!map_value_sound(r, load_ptr<const void>(n, kMapNodeOffValue), kind)) return false;
    }
  }
  return true;
}

bool rev_set_sound(const span &r, const rev_set *s) {
  if (!fits(r, s, kRevSetRecordSize)) return false;
  const std::uint32_t count = load_u32(s, kRevSetOffItemCount);
  if (count == 0) return true;
  const void *items = load_ptr<const void>(s, kRevSetOffItems);
  if (!fits(r, items, std::uint64_t{count} * 8)) return false;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!string_fits(r, load_ptr<const void>(items, std::size_t{i} * 8))) return false;
  return true;
}

// ---- Rules ------------------------------------------------------------------------------------

// A false-positive item reads its flow pattern (the text's first byte even without code) and
// next_rule.
bool fp_items_sound(const span &r, const rule_record *first) {
  std::uint64_t left = list_budget(r, kRuleExtent);
  for (const rule_record *item = first; item != nullptr; item = next_rule(item)) {
    if (left-- == 0 || !fits(r, item, kRuleExtent)) return false;
    const pattern_block *p = flow_pattern(item);
    if (!string_or_null(r, pattern_text(p)) || !block_sound(r, p)) return false;
  }
  return true;
}

// A rule's own set is read only when it has lists; the global set's scripts are searched always.
bool fp_set_sound(const span &r, const fp_set *s, bool scripts_always) {
  const std::int32_t count = fp_list_count(s);
  if (count <= 0) return !scripts_always || rev_set_sound(r, fp_scripts(s));
  if (!rev_set_sound(r, fp_scripts(s))) return false;
  const void *lists = fp_lists(s);
  if (lists == nullptr) return true;
  if (!fits(r, lists, static_cast<std::uint64_t>(count) * 8)) return false;
  for (std::int32_t i = 0; i < count; ++i)
    if (!fp_items_sound(r, fp_list(s, i))) return false;
  return true;
}

// One rule's fields, next_rule aside (the list walkers follow that).
bool rule_sound(const span &r, const rule_record *rule) {
  if (!fits(r, rule, kRuleExtent)) return false;
  if (!string_or_null(r, rule_name(rule))) return false;
  // Checked whatever flow_match says: the loader converts every flow pattern that has code.
  if (!block_sound(r, flow_pattern(rule))) return false;
  if (!matcher_sound(r, param_test(rule)) || !matcher_sound(r, param0_test(rule)) ||
      !matcher_sound(r, param1_test(rule)))
    return false;
  if (!text_fits(r, param_suffix(rule), param_suffix_length(rule))) return false;
  switch (script_test_kind(rule)) {
    case 1:
      if (!text_fits(r, script_suffix(rule), script_suffix_length(rule))) return false;
      break;
    case 2:
      if (script_pattern_size(rule) > 0 && !pattern_sound(r, script_pattern(rule), script_pattern_size(rule), nullptr))
        return false;
      break;
    default:
      break;
  }
  if (functions_only(rule)) {
    const map *names = rule_functions(rule);
    if (names != nullptr && !map_sound(r, names, map_values::presence)) return false;
  }
  if (uses_param_set(rule) && !rev_set_sound(r, param_set(rule))) return false;
  if (!fp_set_sound(r, rule_fp_set(rule), false)) return false;
  if (flow_match(rule) == 1 && !text_fits(r, flow_prefix(rule), flow_prefix_length(rule))) return false;
  return true;
}

bool rule_list_sound(const span &r, const rule_record *first) {
  std::uint64_t left = list_budget(r, kRuleExtent);
  for (const rule_record *rule = first; rule != nullptr; rule = next_rule(rule))
    if (left-- == 0 || !rule_sound(r, rule)) return false;
  return true;
}

bool chains_sound(const span &r, const rules_chain *first) {
  std::uint64_t chains_left = list_budget(r, kRulesChainSize);
  for (const rules_chain *c = first; c != nullptr; c = next_chain(c)) {
    if (chains_left-- == 0 || !fits(r, c, kRulesChainSize)) return false;
    // Only chains walked by every check have their names printed.
    if (check_always(c) && !string_or_null(r, chain_name(c))) return false;
    std::uint64_t links_left = list_budget(r, kRuleLinkSize);
    for (const rule_link *l = chain_rules(c); l != nullptr; l = next_link(l)) {
      if (links_left-- == 0 || !fits(r, l, kRuleLinkSize)) return false;
      const rule_record *rule = link_rule(l);
      if (rule != nullptr && !rule_sound(r, rule)) return false;
    }
  }
  return true;
}

bool param_patterns_sound(const span &r, const param_pattern *first) {
  std::uint64_t left = list_budget(r, kParamPatternSize);
  for (const param_pattern *p = first; p != nullptr; p = next_param_pattern(p)) {
    if (left-- == 0 || !fits(r, p, kParamPatternSize)) return false;
    if (param_code_size(p) > 0 && !pattern_sound(r, param_code(p), param_code_size(p), param_extra(p))) return false;
  }
  return true;
}

}  // namespace

std::size_t mapped_region_bytes(const void *region) {
  if (region == nullptr) return 0;
  // Mapped header: magic (i32) at 0, header_size at 16, data_size at 24.
  const unsigned char *header = static_cast<const unsigned char *>(region) - kMappedDumpHeaderSize;
  if (load_i32(header, 0) != kMappedDumpMagic || load_u64(header, 16) != kMappedDumpHeaderSize) return 0;
  return static_cast<std::size_t>(load_u64(header, 24));
}

std::size_t dump_file_region_bytes(const char *path) {
  if (path == nullptr) return 0;
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  unsigned char head[9];  // magic (1) and region_size (8)
  const bool read = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  if (!read || head[0] != kDumpMagic) return 0;
  const std::uint64_t size = load_u64(head, 1);
  return size > kDumpMaxRegionSize ? 0 : static_cast<std::size_t>(size);
}

bool region_table_is_sound(const void *region, std::size_t region_bytes) {
  if (region == nullptr || region_bytes < kRegionHeaderSize) return false;
  if (load_u64(region, kRegionSize) != region_bytes) return false;
  const void *table = load_ptr<const void>(region, kRegionPointersTable);
  if (table == nullptr || load_u64(region, kRegionPointersCount) == 0) return true;  // no pointer 0
  return fits(region_span(region, region_bytes), table, 8);
}

bool model_is_sound(const void *region_start, std::size_t region_bytes, const rules_root *root) {
  const span r = region_span(region_start, region_bytes);
  if (!fits(r, root, kRulesRootSize)) return false;
  return param_patterns_sound(r, param_patterns(root)) &&
         map_sound(r, function_letters(root), map_values::letter_entry) &&
         map_sound(r, domain_names(root), map_values::presence) &&
         map_sound(r, letter_functions(root), map_values::name) &&
         map_sound(r, flagged_functions(root), map_values::presence) && rule_list_sound(r, all_rules(root)) &&
         chains_sound(r, chains(root)) && fp_set_sound(r, global_fp_set(root), true) &&
         rev_set_sound(r, target_set(root));
}

bool script_rules_are_sound(const void *region_start, std::size_t region_bytes, const rule_record *first) {
  return rule_list_sound(region_span(region_start, region_bytes), first);
}

bool script_index_is_sound(const void *region_start, std::size_t region_bytes, const map *index) {
  return map_sound(region_span(region_start, region_bytes), index, map_values::stem);
}

}  // namespace vrex
