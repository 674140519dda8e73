#include "db/chain_index.h"

#include "db/chain_index_image.h"

#include <hs/hs_runtime.h>
#include <malloc.h>
#include <pcre.h>

#include <algorithm>
#include <bitset>
#include <climits>
#include <cstdint>
#include <functional>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <unordered_map>

namespace vrex {

namespace {

chain_index *g_index = nullptr;

using byte_set = std::bitset<kFlowByteValues>;

// Both ASCII cases of c: PCRE reports a caseless character in one case only.
void both_cases(int c, std::int16_t out[2]) {
  out[0] = static_cast<std::int16_t>(c);
  out[1] = static_cast<std::int16_t>(c);
  if (c >= 'a' && c <= 'z') out[1] = static_cast<std::int16_t>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') out[1] = static_cast<std::int16_t>(c - 'A' + 'a');
}

// What PCRE tells about code. The study made here is thrown away: only its findings are kept.
// Characters above 127 are not used (in UTF-8 mode they are not single bytes).
struct analysis {
  expression_info info{0, {-1, -1}, {-1, -1}};
  byte_set first_bytes;  // bytes a match can start with (all when unknown)
};

analysis analyse(const pcre *code) {
  analysis a;
  a.first_bytes.set();
  const char *error = nullptr;
  pcre_extra *study = pcre_study(code, 0, &error);
  int min_length = -1;
  if (study != nullptr && pcre_fullinfo(code, study, PCRE_INFO_MINLENGTH, &min_length) == 0 && min_length > 0)
    a.info.min_length = min_length;
  int required_flags = 0, first_flags = -1;
  std::uint32_t c = 0;
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_REQUIREDCHARFLAGS, &required_flags) == 0 && required_flags == 1 &&
      pcre_fullinfo(code, nullptr, PCRE_INFO_REQUIREDCHAR, &c) == 0 && c < 128)
    both_cases(static_cast<int>(c), a.info.required);
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_FIRSTCHARACTERFLAGS, &first_flags) != 0) first_flags = -1;
  if (first_flags == 1 && pcre_fullinfo(code, nullptr, PCRE_INFO_FIRSTCHARACTER, &c) == 0 && c < 128) {
    both_cases(static_cast<int>(c), a.info.first);
    a.first_bytes.reset();
    a.first_bytes.set(static_cast<std::size_t>(a.info.first[0]));
    a.first_bytes.set(static_cast<std::size_t>(a.info.first[1]));
  } else if (first_flags == 0 && study != nullptr && min_length > 0) {
    // The first-byte table of a pattern that cannot match the empty string.
    const unsigned char *table = nullptr;
    if (pcre_fullinfo(code, study, PCRE_INFO_FIRSTTABLE, &table) == 0 && table != nullptr) {
      a.first_bytes.reset();
      for (int b = 0; b < kFlowByteValues; ++b)
        if ((table[b / 8] >> (b % 8)) & 1) a.first_bytes.set(static_cast<std::size_t>(b));
    }
  }
  pcre_free_study(study);
  return a;
}

// Key of an expression by what decides its results: the compiled bytes, the run options and the
// match limits of the extra block it runs with.
std::string expression_key(const pcre *code, const pcre_extra *extra, int options) {
  std::size_t size = 0;
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) != 0) return {};
  std::string key(reinterpret_cast<const char *>(code), size);
  unsigned long limits[3] = {static_cast<unsigned long>(options), 0, 0};
  if (extra != nullptr) {
    pcre_extra e;  // stored blocks lie unaligned in the region
    std::memcpy(&e, extra, sizeof e);
    if ((e.flags & PCRE_EXTRA_MATCH_LIMIT) != 0) limits[1] = e.match_limit + 1;
    if ((e.flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) != 0) limits[2] = e.match_limit_recursion + 1;
  }
  key.append(reinterpret_cast<const char *>(limits), sizeof limits);
  return key;
}

std::size_t address_hash(std::uint32_t code, bool flow, std::size_t mask) {
  const std::uint64_t v = code ^ (std::uint64_t{flow} << 40);
  return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

// The index cannot tell apart expressions run with other options than these two.
bool indexed_options(int options) { return options == kFlowRunOptions || options == kParamRunOptions; }

class builder {
 public:
  explicit builder(chain_index_parts *ix) : ix_(ix) {}

  // The expression number of code run with options (and extra), adding it when new.
  std::int32_t add_expression(const pcre *code, const pcre_extra *extra, int options, byte_set *first_bytes) {
    if (code == nullptr || !indexed_options(options)) return -1;
    const auto seen = by_address_.find({code, options});
    std::int32_t n;
    if (seen != by_address_.end()) {
      n = seen->second;
    } else {
      const std::string key = expression_key(code, extra, options);
      if (key.empty()) return -1;
      auto it = by_bytes_.find(key);
      if (it == by_bytes_.end()) {
        const analysis a = analyse(code);
        n = static_cast<std::int32_t>(ix_->expressions.size());
        ix_->expressions.push_back(a.info);
        first_bytes_.push_back(a.first_bytes);
        it = by_bytes_.emplace(key, n).first;
      }
      n = it->second;
      by_address_.emplace(std::make_pair(static_cast<const void *>(code), options), n);
    }
    if (first_bytes != nullptr) *first_bytes = first_bytes_[static_cast<std::size_t>(n)];
    return n;
  }

  void add_matcher(const param_matcher *m) {
    const pattern_block *p = matcher_pattern(m);
    if (match_kind(m) == kRegexMatcher && pattern_size(p) > 0)
      add_expression(pattern_code(p), nullptr, kParamRunOptions, nullptr);
  }

  // The first bytes with which rule's flow test can pass (a flow of at least one byte).
  // *expression receives the number of its flow pattern, or -1.
  byte_set flow_bytes(const rule_record *rule, std::int32_t *expression) {
    byte_set bytes;
    switch (flow_match(rule)) {
      case kFlowByPattern: {
        const pattern_block *p = flow_pattern(rule);
        if (pattern_size(p) <= 0) break;
        *expression = add_expression(pattern_code(p), pattern_extra(p), kFlowRunOptions, &bytes);
        if (*expression < 0) bytes.set();
        break;
      }
      case kFlowByPrefix: {
        const char *prefix = flow_prefix(rule);
        if (prefix != nullptr && flow_prefix_length(rule) > 0) bytes.set(static_cast<unsigned char>(prefix[0]));
        break;
      }
      default:
        bytes.set(static_cast<unsigned char>(flow_letter(rule)));
        break;
    }
    return bytes;
  }

  void add_rule_expressions(const rule_record *rule) {
    add_matcher(param_test(rule));
    add_matcher(param0_test(rule));
    add_matcher(param1_test(rule));
    if (script_test_kind(rule) == kScriptPattern && script_pattern_size(rule) > 0)
      add_expression(script_pattern(rule), nullptr, kParamRunOptions, nullptr);
  }

  // A first pass over the links: the exact number of rule entries, whether positions fit in 16
  // bits, and the base that rule records are kept as 32-bit offsets from (a wider spread of
  // records gets no index). Sizing up front keeps the build from leaving freed holes in the heap.
  void survey(const rules_root *root) {
    std::size_t total = 0, chain_count = 0;
    bool narrow = true;
    std::vector<std::string> names;
    const unsigned char *low = nullptr, *high = nullptr;
    for (const rules_chain *c = chains(root); c != nullptr; c = next_chain(c)) {
      std::size_t count = 0;
      for (const rule_link *l = chain_rules(c); l != nullptr; l = next_link(l)) {
        const auto *p = reinterpret_cast<const unsigned char *>(link_rule(l));
        if (p == nullptr) continue;
        ++count;
        collect_function_names(link_rule(l), &names);
        if (low == nullptr || std::less<>()(p, low)) low = p;
        if (high == nullptr || std::less<>()(high, p)) high = p;
      }
      total += count;
      ++chain_count;
      narrow = narrow && count <= 0x10000;
    }
    if (static_cast<std::uint64_t>(high - low) > 0xFFFFFFFFull) throw std::bad_alloc();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > kFilterFunctionBits) names.resize(kFilterFunctionBits);
    ix_->function_names = std::move(names);
    ix_->rule_base = low;
    ix_->rules.reserve(total);
    ix_->filters.reserve(total);
    ix_->chains.reserve(chain_count);
    ix_->buckets.reserve(chain_count * kBucketsPerChain);
    narrow_ = narrow;
  }

  void add_chain(const rules_chain *c) {
    indexed_chain ic{};
    ic.always = check_always(c) ? 1 : 0;
    ic.key = chain_key(c);
    ic.first_rule = static_cast<std::uint32_t>(ix_->rules.size());
    std::vector<byte_set> bytes;
    for (const rule_link *l = chain_rules(c); l != nullptr; l = next_link(l)) {
      const rule_record *rule = link_rule(l);
      if (rule == nullptr) continue;
      std::int32_t expression = -1;
      bytes.push_back(flow_bytes(rule, &expression));
      const std::int32_t level = rule_level(rule);
      if (level < INT16_MIN || level > INT16_MAX) throw std::bad_alloc();  // no index: the plain walk
      const auto offset = static_cast<std::uint32_t>(reinterpret_cast<const unsigned char *>(rule) - ix_->rule_base);
      ix_->rules.push_back({offset, expression, static_cast<std::int16_t>(level),
                            static_cast<std::uint8_t>((rule_flags(rule) & kRuleFlagRequestStart) != 0 ? 1 : 0), 0});
      add_rule_expressions(rule);
      ix_->filters.push_back(make_rule_filter(rule, ix_->function_names, ix_->expressions, [this](const void *code) {
        return add_expression(static_cast<const pcre *>(code), nullptr, kParamRunOptions, nullptr);
      }));
    }
    ic.rule_count = static_cast<std::uint32_t>(ix_->rules.size() - ic.first_rule);
    if (narrow_) add_buckets(bytes, ic.rule_count, &ix_->buckets, &ix_->narrow_positions);
    else add_buckets(bytes, ic.rule_count, &ix_->buckets, &ix_->positions);
    ix_->chains.push_back(ic);
  }

  // Addresses are kept as 32-bit offsets from the lowest one; a wider spread gets no index.
  void finish_addresses() {
    std::size_t size = 16;
    while (3 * size < 4 * by_address_.size()) size *= 2;  // at most three quarters full
    ix_->by_address.assign(size, address_slot{0, 0});
    if (by_address_.empty()) return;
    const unsigned char *low = nullptr, *high = nullptr;
    for (const auto &[key, n] : by_address_) {
      const auto *code = static_cast<const unsigned char *>(key.first);
      if (low == nullptr || std::less<>()(code, low)) low = code;
      if (high == nullptr || std::less<>()(high, code)) high = code;
    }
    if (static_cast<std::uint64_t>(high - low) > 0xFFFFFFFFull) throw std::bad_alloc();
    ix_->code_base = low;
    // Placed in the order of their offsets: the table's bytes do not depend on where the region lay.
    std::vector<std::tuple<std::uint32_t, bool, std::int32_t>> slots;
    slots.reserve(by_address_.size());
    for (const auto &[key, n] : by_address_)
      slots.emplace_back(static_cast<std::uint32_t>(static_cast<const unsigned char *>(key.first) - low),
                         key.second == kFlowRunOptions, n);
    std::sort(slots.begin(), slots.end());
    for (const auto &[code, flow, n] : slots) {
      std::size_t i = address_hash(code, flow, size - 1);
      while (ix_->by_address[i].value != 0) i = (i + 1) & (size - 1);
      ix_->by_address[i] = {code, 2 * static_cast<std::uint32_t>(n) + 1 + (flow ? 1 : 0)};
    }
  }

 private:
  template <typename Position>
  static void add_buckets(const std::vector<byte_set> &bytes, std::uint32_t rule_count, std::vector<std::uint32_t> *buckets,
                          std::vector<Position> *positions) {
    for (int b = 0; b < kFlowByteValues; ++b) {
      buckets->push_back(static_cast<std::uint32_t>(positions->size()));
      for (std::uint32_t i = 0; i < rule_count; ++i)
        if (bytes[i].test(static_cast<std::size_t>(b))) positions->push_back(static_cast<Position>(i));
    }
    buckets->push_back(static_cast<std::uint32_t>(positions->size()));
  }

  struct pair_hash {
    std::size_t operator()(const std::pair<const void *, int> &k) const {
      return std::hash<const void *>()(k.first) ^ static_cast<std::size_t>(k.second);
    }
  };
  chain_index_parts *ix_;
  std::unordered_map<std::string, std::int32_t> by_bytes_;
  std::unordered_map<std::pair<const void *, int>, std::int32_t, pair_hash> by_address_;
  std::vector<byte_set> first_bytes_;
  bool narrow_ = true;  // positions in 16 bits
};

}  // namespace

const chain_index *current_chain_index() { return g_index; }

void install_chain_index(chain_index *ix) {
  delete g_index;
  g_index = ix;
}

void release_chain_index() { install_chain_index(nullptr); }

std::string chain_index_image(const rules_root *root) {
  if (root == nullptr) return {};
  try {
    chain_index_parts parts;
    builder b(&parts);
    b.survey(root);
    for (const rules_chain *c = chains(root); c != nullptr; c = next_chain(c)) b.add_chain(c);
    b.finish_addresses();
    return pack_chain_index(parts, root);
  } catch (const std::bad_alloc &) {
    return {};  // the chain check walks the model itself
  }
}

void build_chain_index(const rules_root *root) {
  release_chain_index();
  try {
    auto ix = std::make_unique<chain_index>();
    ix->image = chain_index_image(root);  // the build's temporaries are freed before the trim below
    const char *reason = nullptr;
    if (ix->image.empty() ||
        !view_chain_index(ix.get(), root, reinterpret_cast<const unsigned char *>(ix->image.data()), ix->image.size(),
                          nullptr, 0, &reason))
      return;
    install_chain_index(ix.release());
    malloc_trim(0);  // the build's temporaries: given back rather than kept by every worker
  } catch (const std::bad_alloc &) {
  }
}

std::size_t chain_index_scratch_bytes(const chain_index *index) {
  std::size_t bytes = 0;
  if (index->prefilter_scratch == nullptr || hs_scratch_size(index->prefilter_scratch, &bytes) != HS_SUCCESS) return 0;
  return bytes;
}

std::size_t chain_index_heap_bytes(const chain_index *index) {
  std::size_t names = 0;
  for (const std::string &n : index->function_names) names += sizeof n + (n.capacity() > 15 ? n.capacity() + 1 : 0);
  return sizeof *index + index->image.capacity() + names + index->progress.capacity() * sizeof(counter_progress) +
         index->request_start_rules.capacity() * sizeof(std::uint32_t) +
         (index->prefilter_hits.capacity() + index->param_hits.capacity()) * sizeof(std::uint32_t) +
         chain_index_scratch_bytes(index);
}

std::int32_t expression_number(const chain_index *index, const void *code, int options) {
  if (!indexed_options(options) || index->code_base == nullptr) return -1;
  const auto *c = static_cast<const unsigned char *>(code);
  if (std::less<>()(c, index->code_base) || static_cast<std::uint64_t>(c - index->code_base) > 0xFFFFFFFFull) return -1;
  const auto offset = static_cast<std::uint32_t>(c - index->code_base);
  const bool flow = options == kFlowRunOptions;
  const std::size_t mask = index->by_address.size() - 1;
  for (std::size_t i = address_hash(offset, flow, mask);; i = (i + 1) & mask) {
    const address_slot s = index->by_address[i];
    if (s.value == 0) return -1;
    if (s.code == offset && ((s.value - 1) & 1) == (flow ? 1u : 0u)) return static_cast<std::int32_t>((s.value - 1) >> 1);
  }
}

}  // namespace vrex
