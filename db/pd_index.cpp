#include "db/pd_index.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "db/pd_check.h"
#include "db/pd_database.h"

namespace vrex {

namespace {

pd_index *g_pd_index = nullptr;

bool bit_set(const std::uint64_t *words, std::size_t bit) { return ((words[bit >> 6] >> (bit & 63)) & 1) != 0; }

class builder {
 public:
  builder(pd_index *ix, const unsigned char *base, int words)
      : ix_(ix), base_(base), words_(static_cast<std::size_t>(words)) {
    const unsigned char *initial = base + pd_header_initial_bits_offset(base);
    for (std::size_t i = 0; i < words_; ++i) initial_.push_back(load_u64(initial, 8 * i));
  }

  void add_function(std::uint64_t offset) {
    if (pd_is_null(offset)) return;
    const unsigned char *f = base_ + offset;
    for (const pd_function_index &known : ix_->functions)
      if (known.record == f) return;
    pd_function_index fi{};
    fi.record = f;
    fi.first_rule = static_cast<std::uint32_t>(ix_->rules.size());
    for (std::size_t slot = pd_function_rule_slot(f);; ++slot) {
      const std::uint64_t r = pd_function_slot(f, slot);
      if (pd_is_null(r)) break;
      const unsigned char *rule = base_ + r;
      const std::uint64_t chain = pd_rule_chain_offset(rule);
      const unsigned char *c = pd_is_null(chain) ? nullptr : base_ + chain;
      ix_->rules.push_back({rule, rule + kPdRuleRequiredBits, pd_rule_id(rule), pd_rule_level(rule),
                            c != nullptr ? pd_chain_key(c) : 0, c != nullptr,
                            c != nullptr && pd_chain_all_functions(c) != 0});
    }
    fi.rule_count = static_cast<std::uint32_t>(ix_->rules.size() - fi.first_rule);
    key_rules(f, &fi);
    ix_->functions.push_back(fi);
  }

  void add_confirms() {
    const std::uint64_t table = pd_header_confirm_table_offset(base_);
    if (pd_is_null(table)) return;
    const std::uint32_t first = pd_header_first_confirmed_id(base_);
    // The table has no stored length: its leading usable entries are prepared, any later
    // identifier is looked up when it is reported.
    for (std::uint64_t id = first; id <= 0xFFFFFFFFull; ++id) {
      const unsigned char *c = pd_confirm_for(static_cast<std::uint32_t>(id));
      if (c == nullptr) break;
      pd_confirm_entry e{};
      if (!prepare_confirm(c, &e)) e.pattern = nullptr;
      ix_->confirms.push_back(e);
    }
  }

  void finish() {
    std::sort(ix_->functions.begin(), ix_->functions.end(),
              [](const pd_function_index &a, const pd_function_index &b) { return a.record < b.record; });
  }

 private:
  // Keys every rule of f on one required bit: one that the check's start does not set (not in the
  // initial bitset nor copied from f's flags), and of those the one fewest of f's rules require.
  void key_rules(const unsigned char *f, pd_function_index *fi) {
    const std::size_t bits = 64 * words_;
    std::vector<std::uint64_t> common = initial_;
    common[0] |= pd_function_flags(f) & kPdCopiedFlags;
    std::vector<std::uint32_t> demand(bits, 0);
    for (std::uint32_t i = 0; i < fi->rule_count; ++i) {
      const unsigned char *required = ix_->rules[fi->first_rule + i].required;
      for (std::size_t w = 0; w < words_; ++w)
        for (std::uint64_t m = load_u64(required, 8 * w); m != 0; m &= m - 1)
          ++demand[64 * w + static_cast<std::size_t>(__builtin_ctzll(m))];
    }
    std::vector<std::int64_t> key(fi->rule_count, -1);
    for (std::uint32_t i = 0; i < fi->rule_count; ++i) {
      const unsigned char *required = ix_->rules[fi->first_rule + i].required;
      std::uint64_t best_cost = ~std::uint64_t{0};
      for (std::size_t w = 0; w < words_; ++w)
        for (std::uint64_t m = load_u64(required, 8 * w); m != 0; m &= m - 1) {
          const std::size_t b = 64 * w + static_cast<std::size_t>(__builtin_ctzll(m));
          const std::uint64_t cost = (bit_set(common.data(), b) ? std::uint64_t{1} << 32 : 0) + demand[b];
          if (cost < best_cost) {
            best_cost = cost;
            key[i] = static_cast<std::int64_t>(b);
          }
        }
    }
    fi->first_unkeyed = static_cast<std::uint32_t>(ix_->positions.size());
    for (std::uint32_t i = 0; i < fi->rule_count; ++i)
      if (key[i] < 0) ix_->positions.push_back(i);
    fi->first_keyed = static_cast<std::uint32_t>(ix_->positions.size());
    fi->key_base = static_cast<std::uint32_t>(ix_->keyed.size());
    std::vector<std::vector<std::uint32_t>> lists(bits);
    for (std::uint32_t i = 0; i < fi->rule_count; ++i)
      if (key[i] >= 0) lists[static_cast<std::size_t>(key[i])].push_back(i);
    for (std::size_t b = 0; b < bits; ++b) {
      ix_->keyed.push_back(static_cast<std::uint32_t>(ix_->positions.size()));
      ix_->positions.insert(ix_->positions.end(), lists[b].begin(), lists[b].end());
    }
    ix_->keyed.push_back(static_cast<std::uint32_t>(ix_->positions.size()));
  }

  pd_index *ix_;
  const unsigned char *base_;
  std::size_t words_;
  std::vector<std::uint64_t> initial_;
};

}  // namespace

bool prepare_confirm(const unsigned char *c, pd_confirm_entry *e) {
  // A stored extra block keeps only its limits: the pointers it may carry (study data, tables,
  // mark, callout data, compiled code) were addresses in the process that wrote the file.
  constexpr unsigned long kKeptExtraFlags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  *e = pd_confirm_entry{};
  e->pattern = reinterpret_cast<const pcre *>(pd_confirm_pattern(c));
  e->bit = pd_confirm_bit(c);
  if (const unsigned char *stored = pd_confirm_extra(c)) {
    std::memcpy(&e->extra, stored, sizeof e->extra);
    e->extra.flags &= kKeptExtraFlags;
  }
  // The compiled pattern may hold the address of character tables in the writing process: the
  // built-in tables stand in for them (the same ones a pattern compiled without tables uses).
  if (pcre_fullinfo(e->pattern, nullptr, PCRE_INFO_DEFAULT_TABLES, &e->extra.tables) != 0) return false;
  e->extra.flags |= PCRE_EXTRA_TABLES;
  return true;
}

const pd_index *current_pd_index() { return g_pd_index; }

void release_pd_index() {
  delete g_pd_index;
  g_pd_index = nullptr;
}

void build_pd_index() {
  release_pd_index();
  const unsigned char *base = pd_map();
  const int words = pd_bitset_words();
  if (base == nullptr || words < 1 || words > kPdMaxBitsetWords) return;
  try {
    auto ix = std::make_unique<pd_index>();
    builder b(ix.get(), base, words);
    b.add_function(pd_header_request_start_function_offset(base));
    b.add_function(pd_header_read_mode_function_offset(base));
    for (std::size_t i = 0;; ++i) {
      const std::uint64_t entry = pd_header_function_entry(base, i);
      if (pd_is_null(entry)) break;
      b.add_function(entry);
    }
    b.add_confirms();
    b.finish();
    g_pd_index = ix.release();
  } catch (const std::bad_alloc &) {
    g_pd_index = nullptr;  // the checks read the records themselves
  }
}

const pd_function_index *pd_index_function(const pd_index *index, const unsigned char *f) {
  const auto it = std::lower_bound(index->functions.begin(), index->functions.end(), f,
                                   [](const pd_function_index &a, const unsigned char *r) { return a.record < r; });
  return it != index->functions.end() && it->record == f ? &*it : nullptr;
}

}  // namespace vrex
