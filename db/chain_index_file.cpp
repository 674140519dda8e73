// The chain index's image (db/chain_index_image.h) and the index file of an install.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "db/chain_index_image.h"
#include "db/hs_image.h"
#include "db/index_file.h"
#include "util/crc32c.h"

namespace vrex {

namespace {

constexpr std::uint32_t kSections = 12;
// The fixed fields take 32 bytes and each section entry 16 (a u64 offset, then a u64 count), so 12
// sections give 32 + 192 = 224, the lowest offset a section may have.
constexpr std::size_t kImageHead = 32 + 16 * kSections;
enum section {
  kChains, kBuckets, kRules, kFilters, kPositions, kNarrowPositions, kExpressions, kByAddress, kNames, kPrefiltered,
  kPrefilter, kParamPrefilter
};
constexpr std::size_t kPrefilterAlignment = 64;  // the in-place database's bytecode offset assumes it

// Index file: "vrex-chain-index", u32 version 2, the header of db/index_file.h binding it to the
// ".rulesdump" it indexes, then the image.
constexpr char kFileMagic[16] = {'v', 'r', 'e', 'x', '-', 'c', 'h', 'a', 'i', 'n', '-', 'i', 'n', 'd', 'e', 'x'};
constexpr std::uint32_t kFileVersion = 2;
// Whether n bytes at base + offset lie in the region; worked out on integers, as a stored base or
// offset may lead anywhere.
bool inside(const unsigned char *base, std::uint64_t offset, std::size_t n, const void *region, std::size_t region_bytes) {
  // A negative distance cast to unsigned wraps, and adding it wraps back, so bases before the root
  // come out right too.
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset);
  const auto r = reinterpret_cast<std::uintptr_t>(region);
  // The order matters: p - r is only meaningful once p >= r, and the room left is compared with n
  // so that no sum can overflow. With a region of 100 bytes at 1000, p = 1090 and n = 10 pass (10
  // bytes left), while n = 11 fails.
  return p >= r && p - r <= region_bytes && region_bytes - (p - r) >= n;
}

// Where an image's prefilter databases lie (flow, parameters) and the checksum of their bits.
struct stored_prefilters {
  // Index 0 is the flow's database and 1 the parameters'. The pointers lead into the image and own
  // nothing; a byte count of 0 means there is no such database. The crc covers the bits alone, as
  // each database carries a checksum of its own.
  const unsigned char *head[2];
  std::size_t bytes[2];
  std::uint32_t crc;
};

// Checks of an image from a file; reason names the first failure.
class image_check {
 public:
  // Keeps a reference to prefilters, so the caller's object must outlive the check.
  image_check(const chain_index *ix, const void *region, std::size_t region_bytes, const stored_prefilters &prefilters)
      : ix_(ix), region_(region), region_bytes_(region_bytes), prefilters_(prefilters) {}

  // The order is part of the check. The sizes come first because the later steps index one table
  // by another's numbers, and check_model comes last because it reads rules and filters through
  // ranges that check_chains has already bounded.
  const char *run() const {
    const chain_index &ix = *ix_;
    if (ix.filters.size() != ix.rules.size()) return "filters and rules differ in number";
    if (ix.buckets.size() != ix.chains.size() * kBucketsPerChain) return "bucket table of the wrong size";
    // Readers choose the table by whether narrow_positions is empty, so with both filled one would
    // be silently ignored.
    if (!ix.positions.empty() && !ix.narrow_positions.empty()) return "two position tables";
    // n & (n - 1) clears the lowest set bit, which leaves 0 only for a power of two: 32 & 31 is 0,
    // but 24 & 23 is 16. The lower bound of 16 also keeps out 0, which would pass the bit test.
    if (ix.by_address.size() < 16 || (ix.by_address.size() & (ix.by_address.size() - 1)) != 0)
      return "address table not a power of two";
    if (const char *r = check_chains()) return r;
    if (const char *r = check_rules()) return r;
    if (const char *r = check_expressions()) return r;
    if (const char *r = check_prefilter()) return r;
    return check_model();
  }

 private:
  const char *check_chains() const {
    const chain_index &ix = *ix_;
    const std::size_t positions = ix.narrow_positions.empty() ? ix.positions.size() : ix.narrow_positions.size();
    for (std::size_t c = 0; c < ix.chains.size(); ++c) {
      const indexed_chain ch = ix.chains[c];
      // first_rule is bounded before it is subtracted, so the difference cannot wrap. With 10
      // rules, a chain starting at 8 may hold 2 rules, and a count of 3 is refused.
      if (ch.always > 1 || ch.first_rule > ix.rules.size() || ch.rule_count > ix.rules.size() - ch.first_rule)
        return "chain outside the rules";
      std::uint32_t last = 0;
      // Runs one past the last byte value, as a bucket ends where the next one starts and the last
      // bucket needs an end too. The bounds must not fall within a chain; each chain starts again
      // from 0.
      for (int b = 0; b <= kFlowByteValues; ++b) {
        const std::uint32_t at = ix.bucket(c, b);
        if (at < last || at > positions) return "bucket outside the positions";
        last = at;
      }
      for (int b = 0; b < kFlowByteValues; ++b) {
        // Positions count from the chain's first rule and must rise strictly within a bucket, so
        // 0, 3, 3 fails at the second 3. Starting at -1 in a signed 64-bit value lets position 0
        // come first.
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
    // Signed, so that an entry of -1 compares as less than the count instead of turning into a
    // huge unsigned number.
    const auto expressions = static_cast<std::int64_t>(ix.expressions.size());
    for (std::size_t i = 0; i < ix.rules.size(); ++i) {
      const indexed_rule r = ix.rules[i];
      // Must precede the next comparisons, which read the record through this offset.
      if (!inside(ix.rule_base, r.rule, kRuleRecordSize, region_, region_bytes_)) return "rule record outside the region";
      if (r.request_start > 1 || r.flow_expression < -1 || r.flow_expression >= expressions) return "rule entry out of range";
      // The entry repeats the record's level and request-start flag; a copy that disagrees would
      // make the index treat the rule differently from the database.
      if (r.level != rule_level(indexed_rule_record(&ix, r)) ||
          (r.request_start != 0) != ((rule_flags(indexed_rule_record(&ix, r)) & kRuleFlagRequestStart) != 0))
        return "rule entry that differs from its record";
      const rule_filter f = ix.filters[i];
      // The middle test ties the two fields together: a filter without a test must have expression
      // -1, and one with a test must name an expression.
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
      // Each finding is -1 or a byte value from 0 to 255, though its 16-bit type could hold more.
      for (const std::int16_t c : {e.required[0], e.required[1], e.first[0], e.first[1]})
        if (c < -1 || c > 255) return "expression finding out of range";
      if (e.min_length < 0) return "expression finding out of range";
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < ix.by_address.size(); ++i) {
      const address_slot s = ix.by_address[i];
      if (s.value == 0) continue;
      ++used;
      // A value of 0 marks a free slot; otherwise (value - 1) / 2 is the expression's number, so 7
      // and 8 both name expression 3. The skip of 0 above keeps the subtraction from wrapping.
      if (ix.code_base == nullptr || (s.value - 1) / 2 >= ix.expressions.size()) return "address slot out of range";
      if (!inside(ix.code_base, s.code, 1, region_, region_bytes_)) return "expression address outside the region";
    }
    // At least one slot has to stay free: a search that stops at a free slot would otherwise have
    // no end for an address that is not in the table.
    if (used == ix.by_address.size()) return "address table full";
    return nullptr;
  }

  // The prefilters' bits, two words per 64 expressions (the flow's, then the parameters') and none
  // past them, and each database whole; a database's half of the bits is empty without it. Their
  // bytes stand apart from the model, so both carry a checksum.
  const char *check_prefilter() const {
    const chain_index &ix = *ix_;
    const stored_prefilters &p = prefilters_;
    if (ix.prefiltered.empty())
      return p.bytes[0] == 0 && p.bytes[1] == 0 ? nullptr : "prefilter without its bits";
    // Rounds up to whole words: 130 expressions need 3 words for each half, so 6 in all. The size
    // is compared before the checksum, which reads 16 * words bytes.
    const std::size_t words = (ix.expressions.size() + 63) / 64;
    if (ix.prefiltered.size() != 2 * words) return "prefilter bits of the wrong size";
    if (crc32c_raw(0, ix.prefiltered.bytes_at(0), 16 * words) != p.crc) return "prefilter bits damaged";
    for (std::size_t half = 0; half < 2; ++half) {
      bool any = false;
      for (std::size_t w = 0; w < words; ++w) any = any || ix.prefiltered[half * words + w] != 0;
      // With 130 expressions the last word of a half uses 130 % 64 = 2 bits, and whatever is left
      // after shifting those out must be 0. A multiple of 64 is skipped because its last word is
      // used in full.
      if (ix.expressions.size() % 64 != 0 && (ix.prefiltered[half * words + words - 1] >> (ix.expressions.size() % 64)) != 0)
        return "prefilter bits out of range";
      // Bits need a database, but a database with no bits set is accepted. Any state other than
      // sound is refused, a head the runtime does not know included.
      if (p.bytes[half] == 0) {
        if (any) return "prefilter bits without their database";
      } else if (hs_image_check(p.head[half], p.bytes[half]) != hs_image_state::sound) {
        return "prefilter damaged";
      }
    }
    return nullptr;
  }

  // The chains, their links and the expressions the entries name are those of the model itself.
  const char *check_model() const {
    // Walks the database's linked chains in step with the image's table, so both must have the
    // same chains in the same order. The count is tested before each entry is read, and once more
    // at the end to catch surplus entries.
    const chain_index &ix = *ix_;
    std::size_t c = 0;
    for (const rules_chain *ch = chains(ix.root); ch != nullptr; ch = next_chain(ch), ++c) {
      if (c >= ix.chains.size()) return "fewer chains than the database";
      const indexed_chain e = ix.chains[c];
      if (e.key != chain_key(ch) || (e.always != 0) != check_always(ch)) return "chain that differs from the database";
      // j counts only links that have a rule, so links without one take no place in the table. It
      // is held below rule_count before each read, and check_chains has shown that first_rule +
      // rule_count stays within the rules.
      std::uint32_t j = 0;
      for (const rule_link *l = chain_rules(ch); l != nullptr; l = next_link(l)) {
        const rule_record *rule = link_rule(l);
        if (rule == nullptr) continue;
        if (j >= e.rule_count) return "chain with other rules than the database";
        const indexed_rule r = ix.rules[e.first_rule + j++];
        // Compares addresses, not contents: the entry must lead to the very record that the link
        // holds.
        if (indexed_rule_record(&ix, r) != rule) return "chain with other rules than the database";
        if (const char *problem = check_expressions_of(rule, r, ix.filters[e.first_rule + j - 1])) return problem;
      }
      if (j != e.rule_count) return "chain with other rules than the database";
    }
    if (c != ix.chains.size()) return "more chains than the database";
    return nullptr;
  }

  // Verifies the expressions that the index claims. An entry of -1 or a filter without a test
  // claims nothing and passes, even when the rule has a pattern. The kind and size are tested
  // before a pattern's code is looked up.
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
      // Only a regex matcher with a non-empty pattern has code to look up; anything else leaves
      // code null, and the filter is refused below.
      code = match_kind(m) == kRegexMatcher && pattern_size(p) > 0 ? pattern_code(p) : nullptr;
    }
    if (code == nullptr || expression_number(&ix, code, kParamRunOptions) != f.expression)
      return "filter expression that differs from the rule's";
    return nullptr;
  }

  const chain_index *ix_;
  const void *region_;
  std::size_t region_bytes_;
  const stored_prefilters &prefilters_;
};

// The section table's entries, checked to lie inside the image.
bool read_sections(const unsigned char *image, std::size_t size, std::uint64_t offset[kSections],
                   std::uint64_t count[kSections]) {
  // Bytes per item, in the order of enum section; a new or moved section has to change both
  // together.
  static constexpr std::size_t kItemSize[kSections] = {sizeof(indexed_chain), 4, sizeof(indexed_rule), sizeof(rule_filter),
                                                       4, 2, sizeof(expression_info), sizeof(address_slot), 1, 8, 1, 1};
  if (size < kImageHead || load<std::uint32_t>(image, 0) != kSections) return false;
  for (std::uint32_t s = 0; s < kSections; ++s) {
    offset[s] = load<std::uint64_t>(image, 32 + 16 * s);
    count[s] = load<std::uint64_t>(image, 40 + 16 * s);
    // The offset is bounded before the subtraction, and the room is divided by the item size
    // because count times size could overflow. With 200 bytes left and 8-byte items, a count of 25
    // fits and 26 does not.
    if (offset[s] % 8 != 0 || offset[s] < kImageHead || offset[s] > size || count[s] > (size - offset[s]) / kItemSize[s])
      return false;
  }
  return true;
}

// Appends the last sections, the prefilters' bits and databases (each 64-aligned), and the bits'
// checksum.
void append_prefilters(std::string *image, const std::vector<std::uint64_t> &prefiltered, const std::string &flow,
                       const std::string &params) {
  put_section(image, 32, kPrefiltered, prefiltered);
  store<std::uint32_t>(image->data(), 4,
                       crc32c_raw(0, reinterpret_cast<const unsigned char *>(prefiltered.data()), 8 * prefiltered.size()));
  for (const auto &[s, database] : {std::pair{kPrefilter, &flow}, std::pair{kParamPrefilter, &params}}) {
    // Rounds the end up to a multiple of 64, so 1000 becomes (1063 / 64) * 64 = 1024. An empty
    // database needs no padding, yet its section entry is still written, with count 0.
    if (!database->empty())
      image->resize((image->size() + kPrefilterAlignment - 1) / kPrefilterAlignment * kPrefilterAlignment, '\0');
    put_section(image, 32, s, std::vector<char>(database->begin(), database->end()));
  }
  image->resize(align8(image->size()), '\0');
}

// A prefilter database where the runtime can run it in place (the image lies as a file is mapped)
// and the scratch can be made to suit it; else nullptr, and the checks run PCRE alone.
const hs_database *usable_prefilter(chain_index *ix, const unsigned char *database, std::size_t bytes) {
  // A misaligned address is no error here: the index stays usable without this database.
  if (bytes == 0 || reinterpret_cast<std::uintptr_t>(database) % kPrefilterAlignment != 0) return nullptr;
  const auto *db = reinterpret_cast<const hs_database_t *>(database);
  // A scratch made for one database grows to suit the other.
  if (hs_alloc_scratch(db, &ix->prefilter_scratch) != HS_SUCCESS) return nullptr;
  return db;
}

// Both databases share one scratch, so their scans must not overlap. The hit tables are sized only
// for a database that can run: one entry per expression for the flow, and kParamHitSubjects per
// expression for the parameters.
void use_prefilters(chain_index *ix, const stored_prefilters &p) {
  ix->prefilter = usable_prefilter(ix, p.head[0], p.bytes[0]);
  ix->param_prefilter = usable_prefilter(ix, p.head[1], p.bytes[1]);
  if (ix->prefilter != nullptr) ix->prefilter_hits.assign(ix->expressions.size(), 0);
  if (ix->param_prefilter != nullptr) ix->param_hits.assign(ix->expressions.size() * kParamHitSubjects, 0);
}

}  // namespace

bool function_names_sound(const std::vector<std::string> &names) {
  if (names.size() > kFilterFunctionBits) return false;
  // Strict order between neighbours proves the names both sorted and distinct: "a", "b", "b" fails
  // at the last pair. A list of none or one passes.
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i])) return false;
  return true;
}

// Stores the two bases as distances from root, so the image still holds when the database lies at
// another address. The head is reserved first and filled in as the sections are appended behind
// it.
std::string pack_chain_index(const chain_index_parts &parts, const rules_root *root) {
  std::string image(kImageHead, '\0');
  const auto *base = reinterpret_cast<const unsigned char *>(root);
  store<std::uint32_t>(image.data(), 0, kSections);
  store<std::int64_t>(image.data(), 8, parts.rule_base - base);
  store<std::int64_t>(image.data(), 16, parts.code_base != nullptr ? parts.code_base - base : 0);
  // A separate flag is needed because a distance of 0 could also be a real code_base.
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
  // The + 1 copies each name's terminating NUL, so "ab" and "c" take 5 bytes. The section's count
  // is in bytes, not names.
  for (const std::string &n : parts.function_names) names.insert(names.end(), n.c_str(), n.c_str() + n.size() + 1);
  put_section(&image, 32, kNames, names);
  // Has to stay the last step: add_prefilters cuts the image at the prefiltered section and
  // appends from there.
  append_prefilters(&image, parts.prefiltered, parts.prefilter, parts.param_prefilter);
  return image;
}

std::string add_prefilters(const std::string &image, const std::vector<std::uint64_t> &prefiltered, const std::string &flow,
                           const std::string &params) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(image.data());
  std::uint64_t offset[kSections], count[kSections];
  if (!read_sections(bytes, image.size(), offset, count) || count[kPrefiltered] != 0 || count[kPrefilter] != 0 ||
      count[kParamPrefilter] != 0 || prefiltered.size() != 2 * ((count[kExpressions] + 63) / 64) ||
      (flow.empty() && params.empty()))
    return {};
  // These sections are the last ones: the image grows by them.
  std::string out = image.substr(0, offset[kPrefiltered]);
  append_prefilters(&out, prefiltered, flow, params);
  return out;
}

bool view_chain_index(chain_index *ix, const rules_root *root, const unsigned char *image, std::size_t size,
                      const void *region, std::size_t region_bytes, const char **reason) {
  *reason = "";
  const bool checked = region != nullptr;
  std::uint64_t offset[kSections], count[kSections];
  if (size < kImageHead || load<std::uint32_t>(image, 0) != kSections) {
    *reason = "not an index image";
    return false;
  }
  if (!read_sections(image, size, offset, count)) {
    *reason = "section outside the file";
    return false;
  }
  // The bases are stored as offsets from the root; an image of a damaged region may hold any, so the
  // addresses are formed as integers (pointer arithmetic past the object is undefined) and checked below.
  const auto at_offset = [root](std::int64_t from_root) {
    return reinterpret_cast<const unsigned char *>(reinterpret_cast<std::uintptr_t>(root) +
                                                   static_cast<std::uintptr_t>(from_root));
  };
  // The fields are set before the checks because image_check reads through ix. After a false
  // return ix is partly filled and must not be used. The arrays point into image, which therefore
  // has to outlive ix.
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
  ix->prefiltered = {image + offset[kPrefiltered], count[kPrefiltered]};
  const stored_prefilters prefilters{{image + offset[kPrefilter], image + offset[kParamPrefilter]},
                                     {count[kPrefilter], count[kParamPrefilter]},
                                     load<std::uint32_t>(image, 4)};
  ix->function_names.clear();
  const char *names = reinterpret_cast<const char *>(image + offset[kNames]);
  for (std::uint64_t at = 0; at < count[kNames];) {
    // The search is limited to the section's remaining bytes, so the name copied below ends inside
    // it. For "ab" and "c" in 5 bytes, at goes 0, 3, 5 and the loop stops.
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
    if (const char *problem =
            image_check(ix, region, region_bytes, prefilters).run()) {
      *reason = problem;
      return false;
    }
  }
  // From here on the per-process state is made, which is not stored in the image. Its sizes follow
  // from the counts, so this comes after the checks.
  ix->progress.assign(ix->chains.size(), counter_progress{~std::uint64_t{0}, 0, 0});
  ix->flow_memo_slots = memo_table_size(ix->expressions.size());
  ix->verdict_slots = memo_table_size(ix->expressions.size() * kVerdictSubjects);
  // Cleared first because the loop appends. The rule numbers end up in ascending order.
  ix->request_start_rules.clear();
  for (std::uint32_t i = 0; i < ix->rules.size(); ++i) {
    if (ix->rules[i].request_start != 0) ix->request_start_rules.push_back(i);
  }
  // Comes last, since the runtime runs a database's bytecode in place without checking it; for a
  // file, check_prefilter has compared the checksums by now.
  use_prefilters(ix, prefilters);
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
  // The names and per-process vectors are sized by the file's counts, so running out of memory
  // becomes a refusal with a reason instead of an exception.
  try {
    auto ix = std::make_unique<chain_index>();
    if (!view_chain_index(ix.get(), root, bytes + kIndexFileHead, size - kIndexFileHead, region, region_bytes, reason)) return false;
    // The mapping is handed over only once the view has succeeded. After a refusal it still
    // belongs to the caller; after success the index unmaps it when destroyed.
    ix->mapping = mapping;
    ix->mapping_size = size;
    install_chain_index(ix.release());
    return true;
  } catch (const std::bad_alloc &) {
    *reason = "no memory";
    return false;
  }
}

// The arrays and prefilter databases of an adopted file lie in the mapping, so nothing may use
// them after this. An index without a mapping or scratch skips that step.
chain_index::~chain_index() {
  if (prefilter_scratch != nullptr) hs_free_scratch(prefilter_scratch);
  if (mapping != nullptr) munmap(mapping, mapping_size);
}

}  // namespace vrex
