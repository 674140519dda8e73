// The second-generation index's image (db/pd_index_image.h) and the index file of an install.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "db/index_file.h"
#include "db/pd_database.h"
#include "db/pd_index_image.h"

namespace vrex {

namespace {

// Packs the built index tables into one image, views such an image in place, and checks one taken
// from a file against the mapped database. pack_pd_index writes a section table and then the
// sections; view_pd_index reads that table back, bounds each section and points a pd_index's
// arrays into the bytes without copying, so the bytes must outlive the index. adopt_pd_index_file
// has the file header matched with the database first, views the image behind it and, if nothing
// is refused, passes the index to install_pd_index.
constexpr std::uint32_t kSections = 5;
// 16 bytes of counts and reserved space, then 16 per section: 16 + 16 * 5 = 96, the lowest offset
// a section may have.
constexpr std::size_t kImageHead = 16 + 16 * kSections;
enum section { kFunctions, kPositions, kNarrowPositions, kKeyed, kNeeded };
// Indexed by the section enum, so both must keep the same order; view_pd_index derives its bounds
// from these sizes.
constexpr std::size_t kItemSize[kSections] = {sizeof(pd_stored_function), 4, 2, 4, 8};

// Index file: "vrex-pd-index\0\0\0", u32 version 2, the header of db/index_file.h binding it to the
// ".rules.v2" it indexes, then the image.
constexpr char kFileMagic[16] = {'v', 'r', 'e', 'x', '-', 'p', 'd', '-', 'i', 'n', 'd', 'e', 'x', '\0', '\0', '\0'};
constexpr std::uint32_t kFileVersion = 2;
// The function records the builder indexes: the two fixed ones and the table's, distinct, by offset.
std::vector<std::uint64_t> database_functions(const unsigned char *base) {
  std::vector<std::uint64_t> offsets;
  auto add = [&](std::uint64_t o) {
    if (!pd_is_null(o)) offsets.push_back(o);
  };
  add(pd_header_request_start_function_offset(base));
  add(pd_header_read_mode_function_offset(base));
  for (std::size_t i = 0;; ++i) {
    const std::uint64_t entry = pd_header_function_entry(base, i);
    if (pd_is_null(entry)) break;
    add(entry);
  }
  // Offset order is also the order of the stored functions, so run() can compare both lists entry
  // by entry. A record named by a fixed field and by the table counts once.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

// Checks of an image from a file against the (sound) database it claims to index.
class image_check {
 public:
  image_check(const pd_index *ix, const unsigned char *base, std::size_t words)
      : ix_(ix), base_(base), words_(words), bits_(64 * words) {}

  const char *run() {
    const pd_index &ix = *ix_;
    // position() reads the narrow table whenever it has items, so a filled wide table beside it
    // would be silently ignored.
    if (!ix.positions.empty() && !ix.narrow_positions.empty()) return "two position tables";
    const std::vector<std::uint64_t> offsets = database_functions(base_);
    if (offsets.size() != ix.functions.size()) return "functions other than the database's";
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      const pd_stored_function e = ix.functions[i];
      if (e.record != offsets[i]) return "functions other than the database's";
      if (const char *problem = check_function(e)) return problem;
    }
    return nullptr;
  }

 private:
  std::uint32_t position(std::size_t i) const {
    return ix_->narrow_positions.empty() ? ix_->positions[i] : ix_->narrow_positions[i];
  }

  const char *check_function(const pd_stored_function &e) {
    const pd_index &ix = *ix_;
    const unsigned char *f = base_ + e.record;
    if (e.rule_slot != pd_function_rule_slot(f)) return "rule list that differs from the record";
    // Counted from the record up to its null slot, because positions below rule_count are used as
    // slots of this list further down.
    std::uint32_t count = 0;
    while (!pd_is_null(pd_function_slot(f, e.rule_slot + count))) ++count;
    if (count != e.rule_count) return "rule list that differs from the record";
    const std::size_t positions = ix.narrow_positions.empty() ? ix.positions.size() : ix.narrow_positions.size();
    // Sizes are compared by subtraction, so large stored values cannot wrap a sum; the first two
    // tests keep positions - first_unkeyed from going below zero. A function needs bits_ + 1 key
    // entries, 129 for two words.
    if (e.first_unkeyed > e.first_keyed || e.first_keyed > positions || e.rule_count > positions - e.first_unkeyed ||
        e.key_base > ix.keyed.size() || bits_ + 1 > ix.keyed.size() - e.key_base)
      return "function entry outside the tables";
    // With first_unkeyed 10, first_keyed 12 and 5 rules, positions 10 and 11 are unkeyed, the
    // first key entry must be 12 and the last 15.
    if (ix.keyed[e.key_base] != e.first_keyed || ix.keyed[e.key_base + bits_] != e.first_unkeyed + e.rule_count)
      return "keys that do not cover the rule list";
    seen_.assign(e.rule_count, false);
    std::vector<std::uint64_t> required(words_, 0);
    // Word 0 is demanded whole: the stored needed bits must include bits 0 to 63 whatever the
    // rules test.
    required[0] = ~std::uint64_t{0};
    // Rules requiring no bit, then those keyed on each bit b: ascending, each rule of the list once.
    for (std::size_t b = 0; b <= bits_; ++b) {
      // Pass 0 is the unkeyed run and pass b the run of bit b - 1, hence the shifted indexes.
      const std::uint32_t from = b == 0 ? e.first_unkeyed : ix.keyed[e.key_base + b - 1];
      const std::uint32_t to = b == 0 ? e.first_keyed : ix.keyed[e.key_base + b];
      if (to < from || to > e.first_unkeyed + e.rule_count) return "keys out of order";
      std::int64_t previous = -1;
      for (std::uint32_t i = from; i < to; ++i) {
        const std::uint32_t p = position(i);
        // previous restarts for each key, while seen_ spans them all and catches a rule listed
        // under two keys. The runs join up and hold rule_count positions in total, so distinct
        // positions in range leave no rule out.
        if (p >= e.rule_count || static_cast<std::int64_t>(p) <= previous || seen_[p]) return "position out of order or range";
        previous = p;
        seen_[p] = true;
        const unsigned char *rule = base_ + pd_function_slot(f, e.rule_slot + p);
        for (std::size_t w = 0; w < words_; ++w) required[w] |= pd_rule_required_word(rule, w);
        // For b = 71 the key is bit 70: word 1, bit 6.
        if (b > 0 && ((pd_rule_required_word(rule, (b - 1) >> 6) >> ((b - 1) & 63)) & 1) == 0)
          return "rule keyed on a bit it does not require";
      }
    }
    add_suppression_bits(base_, f, words_, required.data());
    if (e.needed_base > ix.needed.size() || words_ > ix.needed.size() - e.needed_base) return "needed bits outside the table";
    // Extra needed bits pass, since they only let more hits through; a missing one would leave a
    // hit unconfirmed that a rule tests.
    for (std::size_t w = 0; w < words_; ++w)
      if ((ix.needed[e.needed_base + w] & required[w]) != required[w]) return "needed bits that miss a tested bit";
    return nullptr;
  }

  const pd_index *ix_;
  const unsigned char *base_;
  std::size_t words_, bits_;
  std::vector<bool> seen_;
};

}  // namespace

std::string pack_pd_index(const pd_index_parts &parts, const unsigned char *base, int words) {
  std::string image(kImageHead, '\0');
  store<std::uint32_t>(image.data(), 0, kSections);
  store<std::uint32_t>(image.data(), 4, static_cast<std::uint32_t>(words));
  std::vector<pd_stored_function> functions;
  functions.reserve(parts.functions.size());
  // Record addresses become offsets from base, so the image holds wherever a process maps the
  // database.
  for (const pd_function_index &fi : parts.functions)
    functions.push_back({static_cast<std::uint64_t>(fi.record - base), fi.rule_slot, fi.rule_count, fi.first_unkeyed,
                         fi.first_keyed, fi.key_base, fi.needed_base});
  put_section(&image, 16, kFunctions, functions);
  put_section(&image, 16, kPositions, parts.positions);
  put_section(&image, 16, kNarrowPositions, parts.narrow_positions);
  put_section(&image, 16, kKeyed, parts.keyed);
  put_section(&image, 16, kNeeded, parts.needed);
  image.resize(align8(image.size()), '\0');
  return image;
}

bool view_pd_index(pd_index *ix, const unsigned char *image, std::size_t size, const unsigned char *base,
                   std::uint64_t length, bool check, const char **reason) {
  *reason = "";
  // The size test precedes the loads, so a short image is not read past its end.
  if (base == nullptr || size < kImageHead || load<std::uint32_t>(image, 0) != kSections) {
    *reason = "not an index image";
    return false;
  }
  const std::uint32_t words = load<std::uint32_t>(image, 4);
  if (length < kPdHeaderFixedSize || words != static_cast<std::uint32_t>(pd_header_bitset_words(base))) {
    *reason = "index of another bitset width";
    return false;
  }
  std::uint64_t offset[kSections], count[kSections];
  for (std::uint32_t s = 0; s < kSections; ++s) {
    offset[s] = load<std::uint64_t>(image, 16 + 16 * s);
    count[s] = load<std::uint64_t>(image, 24 + 16 * s);
    // Dividing the remaining bytes avoids overflow from a huge count: with size 1000 and offset
    // 96, at most 904 / 32 = 28 functions fit.
    if (offset[s] % 8 != 0 || offset[s] < kImageHead || offset[s] > size || count[s] > (size - offset[s]) / kItemSize[s]) {
      *reason = "section outside the file";
      return false;
    }
  }
  ix->functions = {image + offset[kFunctions], count[kFunctions]};
  ix->positions = {image + offset[kPositions], count[kPositions]};
  ix->narrow_positions = {image + offset[kNarrowPositions], count[kNarrowPositions]};
  ix->keyed = {image + offset[kKeyed], count[kKeyed]};
  ix->needed = {image + offset[kNeeded], count[kNeeded]};
  // The arrays are set before this because image_check reads through ix. After a refusal ix still
  // points into the image and must be discarded.
  if (check) {
    try {
      if (const char *problem = image_check(ix, base, words).run()) {
        *reason = problem;
        return false;
      }
    } catch (const std::bad_alloc &) {
      *reason = "no memory";
      return false;
    }
  }
  return true;
}

std::string pd_index_file(const std::string &image, const unsigned char *database, std::size_t size) {
  return index_file(kFileMagic, kFileVersion, image, database, size);
}

bool adopt_pd_index_file(void *mapping, std::size_t size, const indexed_database &database, bool check,
                         const char **reason) {
  const auto *bytes = static_cast<const unsigned char *>(mapping);
  if (const char *problem = index_file_problem(bytes, size, kFileMagic, kFileVersion, database)) {
    *reason = problem;
    return false;
  }
  try {
    auto ix = std::make_unique<pd_index>();
    if (!view_pd_index(ix.get(), bytes + kIndexFileHead, size - kIndexFileHead, pd_map(), pd_map_length(), check, reason))
      return false;
    // Set only once the view has succeeded, so an index refused above is destroyed without holding
    // the mapping, which stays the caller's to unmap.
    ix->mapping = mapping;
    ix->mapping_size = size;
    ix->from_file = true;
    // Ownership passes on here; a file taken without the check is installed as vouched for.
    install_pd_index(ix.release(), !check);
    return true;
  } catch (const std::bad_alloc &) {
    *reason = "no memory";
    return false;
  }
}

}  // namespace vrex
