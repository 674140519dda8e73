// The chain index's image (db/chain_index_image.h) and the index file of an install.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "db/chain_index_image.h"
#include "db/index_file.h"

namespace vrex {

namespace {

constexpr std::uint32_t kSections = 9;
constexpr std::size_t kImageHead = 32 + 16 * kSections;
enum section { kChains, kBuckets, kRules, kFilters, kPositions, kNarrowPositions, kExpressions, kByAddress, kNames };

// Index file: "vrex-chain-index", u32 version 2, the header of db/index_file.h binding it to the
// ".rulesdump" it indexes, then the image.
constexpr char kFileMagic[16] = {'v', 'r', 'e', 'x', '-', 'c', 'h', 'a', 'i', 'n', '-', 'i', 'n', 'd', 'e', 'x'};
constexpr std::uint32_t kFileVersion = 2;
// Whether n bytes at base + offset lie in the region; worked out on integers, as a stored base or
// offset may lead anywhere.
bool inside(const unsigned char *base, std::uint64_t offset, std::size_t n, const void *region, std::size_t region_bytes) {
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset);
  const auto r = reinterpret_cast<std::uintptr_t>(region);
  return p >= r && p - r <= region_bytes && region_bytes - (p - r) >= n;
}

// Checks of an image from a file; reason names the first failure.
class image_check {
 public:
  image_check(const chain_index *ix, const void *region, std::size_t region_bytes)
      : ix_(ix), region_(region), region_bytes_(region_bytes) {}

  const char *run() const {
    const chain_index &ix = *ix_;
    if (ix.filters.size() != ix.rules.size()) return "filters and rules differ in number";
    if (ix.buckets.size() != ix.chains.size() * kBucketsPerChain) return "bucket table of the wrong size";
    if (!ix.positions.empty() && !ix.narrow_positions.empty()) return "two position tables";
    if (ix.by_address.size() < 16 || (ix.by_address.size() & (ix.by_address.size() - 1)) != 0)
      return "address table not a power of two";
    if (const char *r = check_chains()) return r;
    if (const char *r = check_rules()) return r;
    if (const char *r = check_expressions()) return r;
    return check_model();
  }

 private:
  const char *check_chains() const {
    const chain_index &ix = *ix_;
    const std::size_t positions = ix.narrow_positions.empty() ? ix.positions.size() : ix.narrow_positions.size();
    for (std::size_t c = 0; c < ix.chains.size(); ++c) {
      const indexed_chain ch = ix.chains[c];
      if (ch.always > 1 || ch.first_rule > ix.rules.size() || ch.rule_count > ix.rules.size() - ch.first_rule)
        return "chain outside the rules";
      std::uint32_t last = 0;
      for (int b = 0; b <= kFlowByteValues; ++b) {
        const std::uint32_t at = ix.bucket(c, b);
        if (at < last || at > positions) return "bucket outside the positions";
        last = at;
      }
      for (int b = 0; b < kFlowByteValues; ++b) {
        std::int64_t previous = -1;
        for (std::uint32_t i = ix.bucket(c, b); i < ix.bucket(c, b + 1); ++i) {
          const std::uint32_t p = ix.narrow_positions.empty() ? ix.positions[i] : ix.narrow_positions[i];
          if (p >= ch.rule_count || static_cast<std::int64_t>(p) <= previous) return "position out of order or range";
          previous = p;
        }
      }
    }
    return nullptr;
  }

  const char *check_rules() const {
    const chain_index &ix = *ix_;
    const auto expressions = static_cast<std::int64_t>(ix.expressions.size());
    for (std::size_t i = 0; i < ix.rules.size(); ++i) {
      const indexed_rule r = ix.rules[i];
      if (!inside(ix.rule_base, r.rule, kRuleRecordSize, region_, region_bytes_)) return "rule record outside the region";
      if (r.request_start > 1 || r.flow_expression < -1 || r.flow_expression >= expressions) return "rule entry out of range";
      if (r.level != rule_level(indexed_rule_record(&ix, r)) ||
          (r.request_start != 0) != ((rule_flags(indexed_rule_record(&ix, r)) & kRuleFlagRequestStart) != 0))
        return "rule entry that differs from its record";
      const rule_filter f = ix.filters[i];
      if (f.test > kScriptTest || (f.test == kNoFilterTest) != (f.expression == -1) || f.expression < -1 ||
          f.expression >= expressions)
        return "filter out of range";
      for (const std::uint16_t fact : f.facts)
        if (fact >= kFactCount) return "filter fact out of range";
    }
    return nullptr;
  }

  const char *check_expressions() const {
    const chain_index &ix = *ix_;
    for (std::size_t i = 0; i < ix.expressions.size(); ++i) {
      const expression_info e = ix.expressions[i];
      for (const std::int16_t c : {e.required[0], e.required[1], e.first[0], e.first[1]})
        if (c < -1 || c > 255) return "expression finding out of range";
      if (e.min_length < 0) return "expression finding out of range";
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < ix.by_address.size(); ++i) {
      const address_slot s = ix.by_address[i];
      if (s.value == 0) continue;
      ++used;
      if (ix.code_base == nullptr || (s.value - 1) / 2 >= ix.expressions.size()) return "address slot out of range";
      if (!inside(ix.code_base, s.code, 1, region_, region_bytes_)) return "expression address outside the region";
    }
    if (used == ix.by_address.size()) return "address table full";
    return nullptr;
  }

  // The chains, their links and the expressions the entries name are those of the model itself.
  const char *check_model() const {
    const chain_index &ix = *ix_;
    std::size_t c = 0;
    for (const rules_chain *ch = chains(ix.root); ch != nullptr; ch = next_chain(ch), ++c) {
      if (c >= ix.chains.size()) return "fewer chains than the database";
      const indexed_chain e = ix.chains[c];
      if (e.key != chain_key(ch) || (e.always != 0) != check_always(ch)) return "chain that differs from the database";
      std::uint32_t j = 0;
      for (const rule_link *l = chain_rules(ch); l != nullptr; l = next_link(l)) {
        const rule_record *rule = link_rule(l);
        if (rule == nullptr) continue;
        if (j >= e.rule_count) return "chain with other rules than the database";
        const indexed_rule r = ix.rules[e.first_rule + j++];
        if (indexed_rule_record(&ix, r) != rule) return "chain with other rules than the database";
        if (const char *problem = check_expressions_of(rule, r, ix.filters[e.first_rule + j - 1])) return problem;
      }
      if (j != e.rule_count) return "chain with other rules than the database";
    }
    if (c != ix.chains.size()) return "more chains than the database";
    return nullptr;
  }

  const char *check_expressions_of(const rule_record *rule, const indexed_rule &r, const rule_filter &f) const {
    const chain_index &ix = *ix_;
    if (r.flow_expression >= 0 &&
        (flow_match(rule) != kFlowByPattern || pattern_size(flow_pattern(rule)) <= 0 ||
         expression_number(&ix, pattern_code(flow_pattern(rule)), kFlowRunOptions) != r.flow_expression))
      return "flow expression that differs from the rule's";
    if (f.test == kNoFilterTest) return nullptr;
    const void *code = nullptr;
    if (f.test == kScriptTest) {
      code = script_test_kind(rule) == kScriptPattern && script_pattern_size(rule) > 0 ? script_pattern(rule) : nullptr;
    } else {
      const param_matcher *m = f.test == kGeneralTest ? param_test(rule) : f.test == kFirstParamTest ? param0_test(rule) : param1_test(rule);
      const pattern_block *p = matcher_pattern(m);
      code = match_kind(m) == kRegexMatcher && pattern_size(p) > 0 ? pattern_code(p) : nullptr;
    }
    if (code == nullptr || expression_number(&ix, code, kParamRunOptions) != f.expression)
      return "filter expression that differs from the rule's";
    return nullptr;
  }

  const chain_index *ix_;
  const void *region_;
  std::size_t region_bytes_;
};

}  // namespace

bool function_names_sound(const std::vector<std::string> &names) {
  if (names.size() > kFilterFunctionBits) return false;
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i])) return false;
  return true;
}

std::string pack_chain_index(const chain_index_parts &parts, const rules_root *root) {
  std::string image(kImageHead, '\0');
  const auto *base = reinterpret_cast<const unsigned char *>(root);
  store<std::uint32_t>(image.data(), 0, kSections);
  store<std::int64_t>(image.data(), 8, parts.rule_base - base);
  store<std::int64_t>(image.data(), 16, parts.code_base != nullptr ? parts.code_base - base : 0);
  store<std::uint64_t>(image.data(), 24, parts.code_base != nullptr ? 1 : 0);
  put_section(&image, 32, kChains, parts.chains);
  put_section(&image, 32, kBuckets, parts.buckets);
  put_section(&image, 32, kRules, parts.rules);
  put_section(&image, 32, kFilters, parts.filters);
  put_section(&image, 32, kPositions, parts.positions);
  put_section(&image, 32, kNarrowPositions, parts.narrow_positions);
  put_section(&image, 32, kExpressions, parts.expressions);
  put_section(&image, 32, kByAddress, parts.by_address);
  std::vector<char> names;
  for (const std::string &n : parts.function_names) names.insert(names.end(), n.c_str(), n.c_str() + n.size() + 1);
  put_section(&image, 32, kNames, names);
  image.resize(align8(image.size()), '\0');
  return image;
}

bool view_chain_index(chain_index *ix, const rules_root *root, const unsigned char *image, std::size_t size,
                      const void *region, std::size_t region_bytes, const char **reason) {
  *reason = "";
  const bool checked = region != nullptr;
  if (size < kImageHead || load<std::uint32_t>(image, 0) != kSections) {
    *reason = "not an index image";
    return false;
  }
  std::uint64_t offset[kSections], count[kSections];
  static constexpr std::size_t kItemSize[kSections] = {sizeof(indexed_chain), 4, sizeof(indexed_rule), sizeof(rule_filter), 4, 2,
                                                       sizeof(expression_info), sizeof(address_slot), 1};
  for (std::uint32_t s = 0; s < kSections; ++s) {
    offset[s] = load<std::uint64_t>(image, 32 + 16 * s);
    count[s] = load<std::uint64_t>(image, 40 + 16 * s);
    if (offset[s] % 8 != 0 || offset[s] < kImageHead || offset[s] > size || count[s] > (size - offset[s]) / kItemSize[s]) {
      *reason = "section outside the file";
      return false;
    }
  }
  // The bases are stored as offsets from the root; an image of a damaged region may hold any, so the
  // addresses are formed as integers (pointer arithmetic past the object is undefined) and checked below.
  const auto at_offset = [root](std::int64_t from_root) {
    return reinterpret_cast<const unsigned char *>(reinterpret_cast<std::uintptr_t>(root) +
                                                   static_cast<std::uintptr_t>(from_root));
  };
  ix->root = root;
  ix->rule_base = at_offset(load<std::int64_t>(image, 8));
  ix->code_base = load<std::uint64_t>(image, 24) != 0 ? at_offset(load<std::int64_t>(image, 16)) : nullptr;
  ix->chains = {image + offset[kChains], count[kChains]};
  ix->buckets = {image + offset[kBuckets], count[kBuckets]};
  ix->rules = {image + offset[kRules], count[kRules]};
  ix->filters = {image + offset[kFilters], count[kFilters]};
  ix->positions = {image + offset[kPositions], count[kPositions]};
  ix->narrow_positions = {image + offset[kNarrowPositions], count[kNarrowPositions]};
  ix->expressions = {image + offset[kExpressions], count[kExpressions]};
  ix->by_address = {image + offset[kByAddress], count[kByAddress]};
  ix->function_names.clear();
  const char *names = reinterpret_cast<const char *>(image + offset[kNames]);
  for (std::uint64_t at = 0; at < count[kNames];) {
    const void *end = std::memchr(names + at, '\0', count[kNames] - at);
    if (end == nullptr) {
      *reason = "function name without its end";
      return false;
    }
    ix->function_names.emplace_back(names + at);
    at = static_cast<std::uint64_t>(static_cast<const char *>(end) - names) + 1;
  }
  if (checked) {
    if (!function_names_sound(ix->function_names)) {
      *reason = "function names not sorted";
      return false;
    }
    if (const char *problem = image_check(ix, region, region_bytes).run()) {
      *reason = problem;
      return false;
    }
  }
  ix->progress.assign(ix->chains.size(), counter_progress{~std::uint64_t{0}, 0, 0});
  ix->flow_memo_slots = memo_table_size(ix->expressions.size());
  ix->verdict_slots = memo_table_size(ix->expressions.size() * kVerdictSubjects);
  ix->request_start_rules.clear();
  for (std::uint32_t i = 0; i < ix->rules.size(); ++i) {
    if (ix->rules[i].request_start != 0) ix->request_start_rules.push_back(i);
  }
  return true;
}

std::string chain_index_file(const std::string &image, const void *dump, std::size_t dump_size) {
  return index_file(kFileMagic, kFileVersion, image, dump, dump_size);
}

bool adopt_chain_index_file(const rules_root *root, const void *region, std::size_t region_bytes, void *mapping,
                            std::size_t size, const indexed_database &dump, const char **reason) {
  const auto *bytes = static_cast<const unsigned char *>(mapping);
  if (const char *problem = index_file_problem(bytes, size, kFileMagic, kFileVersion, dump)) {
    *reason = problem;
    return false;
  }
  try {
    auto ix = std::make_unique<chain_index>();
    if (!view_chain_index(ix.get(), root, bytes + kIndexFileHead, size - kIndexFileHead, region, region_bytes, reason)) return false;
    ix->mapping = mapping;
    ix->mapping_size = size;
    install_chain_index(ix.release());
    return true;
  } catch (const std::bad_alloc &) {
    *reason = "no memory";
    return false;
  }
}

chain_index::~chain_index() {
  if (mapping != nullptr) munmap(mapping, mapping_size);
}

}  // namespace vrex
