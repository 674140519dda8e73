#include "db/pd_index.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "db/pd_database.h"
#include "db/pd_index_image.h"

namespace vrex {

namespace {

pd_index *g_pd_index = nullptr;

class builder {
 public:
  builder(pd_index_parts *ix, const unsigned char *base, int words)
      : ix_(ix), base_(base), words_(static_cast<std::size_t>(words)) {}

  void add_function(std::uint64_t offset) {
    if (pd_is_null(offset)) return;
    const unsigned char *f = base_ + offset;
    for (const pd_function_index &known : ix_->functions)
      if (known.record == f) return;
    pd_function_index fi{};
    fi.record = f;
    fi.rule_slot = static_cast<std::uint32_t>(pd_function_rule_slot(f));
    while (!pd_is_null(pd_function_slot(f, fi.rule_slot + fi.rule_count))) ++fi.rule_count;
    // The keys depend only on the rule list and the flags copied into the start bits: function
    // records with the same of both (most of them, in a large set) share one copy of the tables.
    const keying k{fi.rule_count, pd_function_flags(f) & kPdCopiedFlags, list_hash(f, fi)};
    std::size_t same = 0;
    while (same < keyings_.size() && !same_keying(keyings_[same], k, f, fi)) ++same;
    if (same < keyings_.size()) {
      const pd_function_index &shared = ix_->functions[keyings_[same].function];
      fi.first_unkeyed = shared.first_unkeyed;
      fi.first_keyed = shared.first_keyed;
      fi.key_base = shared.key_base;
    } else {
      key_rules(f, &fi);
      keyings_.push_back(k);
      keyings_.back().function = ix_->functions.size();
      keyings_.back().rule_bits = rule_bits(f, fi);
    }
    add_needed(f, &fi, keyings_[same].rule_bits);
    ix_->functions.push_back(fi);
  }

  void finish() {
    // Positions fit in 16 bits when no list is longer than 65536 rules (the usual case): the
    // narrow copy is kept and the wide one dropped.
    std::uint32_t longest = 0;
    for (const pd_function_index &fi : ix_->functions) longest = std::max(longest, fi.rule_count);
    if (longest <= 0x10000) {
      ix_->narrow_positions.assign(ix_->positions.begin(), ix_->positions.end());
      std::vector<std::uint32_t>().swap(ix_->positions);
    }
    std::sort(ix_->functions.begin(), ix_->functions.end(),
              [](const pd_function_index &a, const pd_function_index &b) { return a.record < b.record; });
  }

 private:
  // What the keys of a function record's rules were computed from, and the record they were
  // computed for (its position in ix_->functions).
  struct keying {
    std::uint32_t rule_count;
    std::uint64_t copied_flags;
    std::uint64_t hash;
    std::size_t function = 0;
    std::size_t rule_bits = 0;  // where in rule_masks_ the bits its rules require lie
  };

  std::uint64_t list_hash(const unsigned char *f, const pd_function_index &fi) const {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint32_t i = 0; i < fi.rule_count; ++i)
      h = (h ^ pd_function_slot(f, fi.rule_slot + i)) * 0x100000001b3ull;
    return h;
  }

  bool same_keying(const keying &known, const keying &k, const unsigned char *f, const pd_function_index &fi) const {
    if (known.rule_count != k.rule_count || known.copied_flags != k.copied_flags || known.hash != k.hash) return false;
    const pd_function_index &other = ix_->functions[known.function];
    for (std::uint32_t i = 0; i < fi.rule_count; ++i)
      if (pd_function_slot(f, fi.rule_slot + i) != pd_function_slot(other.record, other.rule_slot + i)) return false;
    return true;
  }

  // The bits f's rules and suppressions test (word 0 whole: its bits are not only set by hits);
  // records with the same bits share one copy.
  // The bits the rules of f's list require, once per distinct list.
  std::size_t rule_bits(const unsigned char *f, const pd_function_index &fi) {
    const std::size_t at = rule_masks_.size();
    rule_masks_.resize(at + words_, 0);
    for (std::uint32_t i = 0; i < fi.rule_count; ++i) {
      const bit_span span = required(rule(f, fi, i));
      for (std::uint32_t k = span.first; k < span.first + span.count; ++k)
        rule_masks_[at + (required_bits_[k] >> 6)] |= std::uint64_t{1} << (required_bits_[k] & 63);
    }
    return at;
  }
  void add_needed(const unsigned char *f, pd_function_index *fi, std::size_t rules_at) {
    std::vector<std::uint64_t> mask(rule_masks_.begin() + static_cast<std::ptrdiff_t>(rules_at),
                                    rule_masks_.begin() + static_cast<std::ptrdiff_t>(rules_at + words_));
    mask[0] = ~std::uint64_t{0};
    add_suppression_bits(base_, f, words_, mask.data());
    for (std::size_t at = 0; at + words_ <= ix_->needed.size(); at += words_)
      if (std::equal(mask.begin(), mask.end(), ix_->needed.begin() + static_cast<std::ptrdiff_t>(at))) {
        fi->needed_base = static_cast<std::uint32_t>(at);
        return;
      }
    fi->needed_base = static_cast<std::uint32_t>(ix_->needed.size());
    ix_->needed.insert(ix_->needed.end(), mask.begin(), mask.end());
  }
  // The bits a rule record requires, read once per record: records of rules for every function are
  // in every function's list, and a wide bitset makes reading all W words per list the build's cost.
  struct bit_span {
    std::uint32_t first, count;
  };
  bit_span required(const unsigned char *r) {
    const auto [it, fresh] = required_at_.try_emplace(r, bit_span{static_cast<std::uint32_t>(required_bits_.size()), 0});
    if (fresh) {
      for (std::size_t w = 0; w < words_; ++w)
        for (std::uint64_t m = pd_rule_required_word(r, w); m != 0; m &= m - 1)
          required_bits_.push_back(static_cast<std::uint32_t>(64 * w + static_cast<std::size_t>(__builtin_ctzll(m))));
      it->second.count = static_cast<std::uint32_t>(required_bits_.size()) - it->second.first;
    }
    return it->second;
  }
  const unsigned char *rule(const unsigned char *f, const pd_function_index &fi, std::uint32_t i) const {
    return base_ + pd_function_slot(f, fi.rule_slot + i);
  }

  // Keys every rule of f on one required bit: one that the check's start does not set (not in the
  // initial bitset nor copied from f's flags), and of those the one fewest of f's rules require.
  // The positions are laid out by key with a counting sort.
  void key_rules(const unsigned char *f, pd_function_index *fi) {
    const std::size_t bits = 64 * words_;
    const unsigned char *initial = base_ + pd_header_initial_bits_offset(base_);
    auto common = [&](std::size_t b) {
      std::uint64_t w = load_u64(initial, 8 * (b >> 6));
      if (b < 64) w |= pd_function_flags(f) & kPdCopiedFlags;
      return ((w >> (b & 63)) & 1) != 0;
    };
    std::vector<std::uint32_t> demand(bits, 0);
    for (std::uint32_t i = 0; i < fi->rule_count; ++i) {
      const bit_span span = required(rule(f, *fi, i));
      for (std::uint32_t k = span.first; k < span.first + span.count; ++k) ++demand[required_bits_[k]];
    }
    std::vector<std::uint32_t> key(fi->rule_count, static_cast<std::uint32_t>(bits));  // bits: no key
    std::vector<std::uint32_t> count(bits + 1, 0);
    for (std::uint32_t i = 0; i < fi->rule_count; ++i) {
      const bit_span span = required(rule(f, *fi, i));
      std::uint64_t best_cost = ~std::uint64_t{0};
      for (std::uint32_t k = span.first; k < span.first + span.count; ++k) {
        const std::size_t b = required_bits_[k];
        const std::uint64_t cost = (common(b) ? std::uint64_t{1} << 32 : 0) + demand[b];
        if (cost < best_cost) {
          best_cost = cost;
          key[i] = static_cast<std::uint32_t>(b);
        }
      }
      ++count[key[i]];
    }
    const auto start = static_cast<std::uint32_t>(ix_->positions.size());
    fi->first_unkeyed = start;
    fi->first_keyed = start + count[bits];
    fi->key_base = static_cast<std::uint32_t>(ix_->keyed.size());
    std::uint32_t at = fi->first_keyed;
    for (std::size_t b = 0; b < bits; ++b) {
      ix_->keyed.push_back(at);
      at += count[b];
    }
    ix_->keyed.push_back(at);
    ix_->positions.resize(start + fi->rule_count);
    std::uint32_t unkeyed = fi->first_unkeyed;
    std::vector<std::uint32_t> &next = count;  // reused: the next free position of each key
    for (std::size_t b = 0; b < bits; ++b) next[b] = ix_->keyed[fi->key_base + b];
    for (std::uint32_t i = 0; i < fi->rule_count; ++i)
      ix_->positions[key[i] == bits ? unkeyed++ : next[key[i]]++] = i;
  }

  pd_index_parts *ix_;
  const unsigned char *base_;
  std::size_t words_;
  std::vector<keying> keyings_;  // one per distinct keying, in build order
  std::unordered_map<const unsigned char *, bit_span> required_at_;  // rule record -> its bits in required_bits_
  std::vector<std::uint32_t> required_bits_;
  std::vector<std::uint64_t> rule_masks_;  // W words per keying
};

}  // namespace

bool prepare_confirm(const unsigned char *c, pd_confirm_entry *e, bool check_tables) {
  *e = pd_confirm_entry{};
  e->pattern = reinterpret_cast<const pcre *>(pd_confirm_pattern(c));
  e->bit = pd_confirm_bit(c);
  // A stored extra block keeps only its limits: the pointers it may carry (study data, tables,
  // mark, callout data, compiled code) were addresses in the process that wrote the file.
  if (const unsigned char *stored = pd_confirm_extra(c)) {
    pcre_extra extra;
    std::memcpy(&extra, stored, sizeof extra);
    e->limit_flags = static_cast<std::uint32_t>(extra.flags & (PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION));
    e->match_limit = extra.match_limit;
    e->match_limit_recursion = extra.match_limit_recursion;
  }
  // The compiled pattern may hold the address of character tables in the writing process: the
  // built-in tables stand in for them (the same ones a pattern compiled without tables uses).
  if (!check_tables) return true;
  const unsigned char *tables = nullptr;
  return pcre_fullinfo(e->pattern, nullptr, PCRE_INFO_DEFAULT_TABLES, &tables) == 0 && tables != nullptr;
}

pcre_extra confirm_extra(const pd_confirm_entry &e, const unsigned char *tables) {
  pcre_extra extra{};
  extra.flags = e.limit_flags | PCRE_EXTRA_TABLES;
  extra.match_limit = e.match_limit;
  extra.match_limit_recursion = e.match_limit_recursion;
  extra.tables = tables;
  return extra;
}

const pd_index *current_pd_index() { return g_pd_index; }

void release_pd_index() {
  delete g_pd_index;
  g_pd_index = nullptr;
}

pd_index::~pd_index() {
  if (mapping != nullptr) munmap(mapping, mapping_size);
}

bool build_pd_index_parts(pd_index_parts *parts, const unsigned char *base, int words) {
  if (base == nullptr || words < 1 || words > kPdMaxBitsetWords) return false;
  try {
    builder b(parts, base, words);
    b.add_function(pd_header_request_start_function_offset(base));
    b.add_function(pd_header_read_mode_function_offset(base));
    for (std::size_t i = 0;; ++i) {
      const std::uint64_t entry = pd_header_function_entry(base, i);
      if (pd_is_null(entry)) break;
      b.add_function(entry);
    }
    b.finish();
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void add_suppression_bits(const unsigned char *base, const unsigned char *f, std::size_t words, std::uint64_t *mask) {
  for (std::size_t slot = 0;; ++slot) {
    const std::uint64_t offset = pd_function_slot(f, slot);
    if (pd_is_null(offset)) break;
    const unsigned char *sup = base + offset;
    for (std::size_t w = 0; w < words; ++w) mask[w] |= pd_suppression_required_word(sup, w);
    const auto bit = static_cast<std::uint64_t>(pd_suppression_bit(sup));
    mask[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

std::string pd_index_image(const unsigned char *base, std::uint64_t) {
  if (base == nullptr) return {};
  const int words = pd_header_bitset_words(base);
  try {
    pd_index_parts parts;
    if (!build_pd_index_parts(&parts, base, words)) return {};
    return pack_pd_index(parts, base, words);
  } catch (const std::bad_alloc &) {
    return {};
  }
}

void install_pd_index(pd_index *ix, bool vouched) {
  release_pd_index();
  const unsigned char *base = pd_map();
  const std::uint64_t table = pd_header_confirm_table_offset(base);
  const std::uint32_t first = pd_header_first_confirmed_id(base);
  // The table has no stored length: its leading usable entries are prepared, any later
  // identifier is looked up when it is reported.
  for (std::uint64_t id = first; !pd_is_null(table) && id <= 0xFFFFFFFFull; ++id) {
    const unsigned char *c = pd_confirm_for(static_cast<std::uint32_t>(id), !vouched);
    if (c == nullptr) break;
    pd_confirm_entry e{};
    const std::uint32_t i = ix->confirm_count++;
    if (i % 64 == 0) ix->confirm_usable.push_back(0);
    if (prepare_confirm(c, &e, true)) ix->confirm_usable.back() |= std::uint64_t{1} << (i % 64);
  }
  ix->confirm_usable.shrink_to_fit();
  // The built-in tables are the library's own, the same for every pattern.
  const unsigned char *tables = nullptr;
  for (std::uint32_t i = 0; i < ix->confirm_count && tables == nullptr; ++i) {
    bool known = false;
    if (const unsigned char *c = pd_index_confirm(ix, first + i, &known))
      (void)pcre_fullinfo(reinterpret_cast<const pcre *>(pd_confirm_pattern(c)), nullptr, PCRE_INFO_DEFAULT_TABLES,
                          &tables);
  }
  ix->tables = tables;
  g_pd_index = ix;
  if (!vouched) malloc_trim(0);  // the build's or the file check's temporaries: given back rather than kept by every worker
}

void build_pd_index() {
  release_pd_index();
  const unsigned char *base = pd_map();
  const int words = pd_bitset_words();
  try {
    auto ix = std::make_unique<pd_index>();
    {
      pd_index_parts parts;  // the build's temporaries are freed before the trim below
      if (!build_pd_index_parts(&parts, base, words)) return;
      ix->image = pack_pd_index(parts, base, words);
    }
    ix->image.shrink_to_fit();  // packing grows it by doubling
    const char *reason = nullptr;
    if (!view_pd_index(ix.get(), reinterpret_cast<const unsigned char *>(ix->image.data()), ix->image.size(), base,
                       pd_map_length(), false, &reason))
      return;
    install_pd_index(ix.release(), false);
  } catch (const std::bad_alloc &) {
    g_pd_index = nullptr;  // the checks read the records themselves
  }
}

const unsigned char *pd_index_confirm(const pd_index *index, std::uint32_t id, bool *known) {
  const unsigned char *base = pd_map();
  const std::uint32_t i = id - pd_header_first_confirmed_id(base);
  *known = i < index->confirm_count;
  if (!*known || ((index->confirm_usable[i / 64] >> (i % 64)) & 1) == 0) return nullptr;
  return base + load_u64(base, pd_header_confirm_table_offset(base) + 8 * static_cast<std::uint64_t>(i));
}

std::size_t pd_index_heap_bytes(const pd_index *index) {
  return sizeof *index + index->image.capacity() + index->confirm_usable.capacity() * sizeof(std::uint64_t);
}

bool pd_index_function(const pd_index *index, const unsigned char *f, pd_function_index *out) {
  const unsigned char *base = pd_map();
  if (base == nullptr || f < base) return false;
  const auto offset = static_cast<std::uint64_t>(f - base);
  std::size_t lo = 0, hi = index->functions.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (index->functions[mid].record < offset) lo = mid + 1;
    else hi = mid;
  }
  if (lo == index->functions.size()) return false;
  const pd_stored_function e = index->functions[lo];
  if (e.record != offset) return false;
  *out = {f, e.rule_slot, e.rule_count, e.first_unkeyed, e.first_keyed, e.key_base, e.needed_base};
  return true;
}

}  // namespace vrex
