#include "compiler/pd_builder.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "db/pd_database.h"
#include "util/bytes.h"

namespace vrex::testing {

std::string in_place_bytes(hs_database_t *db) {
  char *serialized = nullptr;
  std::size_t serialized_length = 0;
  const hs_error_t ser = hs_serialize_database(db, &serialized, &serialized_length);
  hs_free_database(db);
  if (ser != HS_SUCCESS) throw std::runtime_error("hs_serialize_database failed");
  std::size_t size = 0;
  if (hs_serialized_database_size(serialized, serialized_length, &size) != HS_SUCCESS) {
    std::free(serialized);
    throw std::runtime_error("hs_serialized_database_size failed");
  }
  void *memory = std::aligned_alloc(64, (size + 63) / 64 * 64);
  const hs_error_t de = hs_deserialize_database_at(serialized, serialized_length,
                                                   static_cast<hs_database_t *>(memory));
  std::free(serialized);
  if (de != HS_SUCCESS) {
    std::free(memory);
    throw std::runtime_error("hs_deserialize_database_at failed");
  }
  std::string bytes(static_cast<const char *>(memory), size);
  std::free(memory);
  return bytes;
}

namespace {

// Growing file image; every record is placed at an aligned offset after what is already there.
class Image {
 public:
  std::uint64_t size() const { return bytes_.size(); }
  std::uint64_t reserve(std::size_t n, std::size_t align = 8) {
    bytes_.resize((bytes_.size() + align - 1) / align * align, '\0');
    const std::uint64_t at = bytes_.size();
    bytes_.resize(at + n, '\0');
    return at;
  }
  std::uint64_t append(const void *data, std::size_t n, std::size_t align = 8) {
    const std::uint64_t at = reserve(n, align);
    if (n != 0) std::memcpy(&bytes_[at], data, n);
    return at;
  }
  std::uint64_t append_string(const std::string &s) { return append(s.c_str(), s.size() + 1, 1); }
  // Bytes [at, at + n) as a string, for records compared by content.
  std::string bytes_at(std::uint64_t at, std::size_t n) const { return bytes_.substr(at, n); }
  // Drops everything from at on (a record just written that turned out to be a copy).
  void truncate(std::uint64_t at) { bytes_.resize(at); }
  template <typename T>
  void put(std::uint64_t at, T v) {
    vrex::store<T>(bytes_.data(), at, v);
  }
  std::uint64_t get_u64(std::uint64_t at) const { return vrex::load_u64(bytes_.data(), at); }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Compiles and takes the in-place bytes (in_place_bytes).
std::string compile_in_place(const PdHsDatabase &spec) {
  if (spec.patterns.empty()) throw std::runtime_error("Hyperscan database without patterns");
  std::vector<const char *> expressions;
  std::vector<unsigned> flags, ids;
  for (const auto &p : spec.patterns) {
    expressions.push_back(p.expression.c_str());
    flags.push_back(p.flags);
    ids.push_back(p.id);
  }
  hs_database_t *db = nullptr;
  hs_compile_error_t *error = nullptr;
  // Compiled for the baseline x86-64 platform, not for the compiling machine: a database built with
  // wider vector instructions is refused by the runtime on a CPU without them.
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  platform.cpu_features = 0;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, &platform, &db,
                       &error) != HS_SUCCESS) {
    std::string message = error != nullptr ? error->message : "unknown error";
    hs_free_compile_error(error);
    throw PdScannerRefused("Hyperscan compile failed: " + message);
  }
  return in_place_bytes(db);
}

std::string compile_pcre(const std::string &pattern, int options) {
  const char *error = nullptr;
  int error_offset = 0;
  pcre *re = pcre_compile(pattern.c_str(), options, &error, &error_offset, nullptr);
  if (re == nullptr) throw std::runtime_error("PCRE compile failed: " + std::string(error));
  std::size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  std::string bytes(reinterpret_cast<const char *>(re), size);
  pcre_free(re);
  return bytes;
}

class Builder {
 public:
  explicit Builder(const PdDatabase &db) : db_(db) {
    if (db.bitset_words < 1) throw std::runtime_error("bitset_words must be at least 1");
    words_ = static_cast<std::size_t>(db.bitset_words);
  }

  PdFile build() {
    PdFile out;
    PdLayout &layout = out.layout;
    const std::size_t n = db_.functions.size();
    img_.reserve(kPdHeaderFunctionTable + 8 * (n + 1));
    img_.put<std::uint64_t>(kPdHeaderMagic, kPdMagic);
    img_.put<std::uint64_t>(kPdHeaderVersion, kPdVersion);
    img_.put<std::int32_t>(kPdHeaderSignature, db_.signature);
    img_.put<std::int32_t>(kPdHeaderBitsetWords, db_.bitset_words);
    img_.put<std::uint32_t>(kPdHeaderFirstConfirmedId, db_.first_confirmed_id);

    layout.initial_bits = write_bits(db_.initial_bits, img_.reserve(8 * words_));
    img_.put<std::uint64_t>(kPdHeaderInitialBits, layout.initial_bits);

    for (const auto &c : db_.chains) {
      const std::uint64_t at = img_.reserve(kPdChainSize);
      img_.put<std::int32_t>(at + kPdChainKey, c.key);
      img_.put<std::int32_t>(at + kPdChainAllFunctions, c.all_functions);
      layout.chains.push_back(at);
    }
    chains_ = layout.chains;

    layout.confirm_table = null();
    if (!db_.confirms.empty()) {
      layout.confirm_table = img_.reserve(8 * db_.confirms.size());
      for (std::size_t i = 0; i < db_.confirms.size(); ++i) {
        const std::uint64_t at = db_.confirms[i] ? write_confirm(*db_.confirms[i]) : null();
        img_.put<std::uint64_t>(layout.confirm_table + 8 * i, at);
        layout.confirms.push_back(db_.confirms[i] ? at : 0);
      }
    }
    img_.put<std::uint64_t>(kPdHeaderConfirmTable, layout.confirm_table);

    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint64_t> rules, suppressions;
      layout.functions.push_back(write_function(db_.functions[i], &rules, &suppressions));
      layout.rules.push_back(rules);
      layout.suppressions.push_back(suppressions);
      img_.put<std::uint64_t>(kPdHeaderFunctionTable + 8 * i, layout.functions.back());
    }
    img_.put<std::uint64_t>(kPdHeaderFunctionTable + 8 * n, null());

    layout.request_start = db_.request_start ? write_function(*db_.request_start, nullptr, nullptr) : null();
    if (db_.read_mode_index >= 0)
      layout.read_mode = layout.functions.at(static_cast<std::size_t>(db_.read_mode_index));
    else
      layout.read_mode = db_.read_mode ? write_function(*db_.read_mode, nullptr, nullptr) : null();
    img_.put<std::uint64_t>(kPdHeaderRequestStartFunction, layout.request_start);
    img_.put<std::uint64_t>(kPdHeaderReadModeFunction, layout.read_mode);

    if (db_.exclude) use_image(*db_.exclude, kPdHeaderExcludeDatabase);
    else img_.put<std::uint64_t>(kPdHeaderExcludeDatabase, null());
    if (db_.domain) use_image(*db_.domain, kPdHeaderDomainDatabase);
    else img_.put<std::uint64_t>(kPdHeaderDomainDatabase, null());

    layout.database_table = null();
    if (db_.database_table) layout.database_table = img_.reserve(8 * (images_.size() + 1));
    img_.put<std::uint64_t>(kPdHeaderDatabaseTable, layout.database_table);

    compile_images();
    // Images last, each at a 64-byte-aligned offset (the mapping itself is page-aligned).
    for (std::size_t i = 0; i < images_.size(); ++i) {
      const std::uint64_t at = img_.append(images_[i].data(), images_[i].size(), 64);
      layout.images.push_back(at);
      if (db_.database_table) img_.put<std::uint64_t>(layout.database_table + 8 * i, at);
    }
    if (db_.database_table) img_.put<std::uint64_t>(layout.database_table + 8 * images_.size(), null());
    for (const auto &[field, index] : fixups_) img_.put<std::uint64_t>(field, layout.images[index]);

    out.bytes = img_.take();
    return out;
  }

 private:
  std::uint64_t null() const { return db_.null_offset; }

  std::uint64_t write_bits(const std::vector<unsigned> &bits, std::uint64_t at) {
    for (unsigned b : bits) {
      if (b >= 64 * words_) throw std::runtime_error("bit number outside the bitset");
      const std::uint64_t word = at + 8 * (b >> 6);
      img_.put<std::uint64_t>(word, img_.get_u64(word) | (std::uint64_t{1} << (b & 63)));
    }
    return at;
  }

  std::uint64_t write_confirm(const PdConfirm &c) {
    const std::string pattern = compile_pcre(c.pattern, c.options);
    const std::uint64_t at = img_.reserve(kPdConfirmPattern + pattern.size());
    img_.put<std::uint32_t>(at + kPdConfirmBit, c.bit);
    for (std::size_t i = 0; i < pattern.size(); ++i)
      img_.put<char>(at + kPdConfirmPattern + i, pattern[i]);
    std::uint64_t extra = null();
    if (c.match_limit) {
      pcre_extra e{};
      e.flags = PCRE_EXTRA_MATCH_LIMIT;
      e.match_limit = *c.match_limit;
      extra = img_.append(&e, sizeof e);
    }
    img_.put<std::uint64_t>(at + kPdConfirmExtra, extra);
    return at;
  }

  // Identical databases (same expressions, identifiers and flags) are stored once and shared by
  // every record that uses them: rules of chains checked for every function repeat in each
  // function's record.
  // A database reports the same identifiers whatever the order of its patterns, so the key is the
  // pattern set: two functions that gathered the same patterns in another order share one image.
  void use_image(const PdHsDatabase &spec, std::uint64_t field) {
    std::vector<std::string> entries;
    for (const auto &p : spec.patterns)
      entries.push_back(std::to_string(p.id) + ':' + std::to_string(p.flags) + ':' +
                        std::to_string(p.expression.size()) + ':' + p.expression);
    std::sort(entries.begin(), entries.end());
    std::string key;
    for (const auto &e : entries) key += e;
    auto [it, added] = image_index_.emplace(key, images_.size());
    if (added) {
      specs_.push_back(&spec);
      images_.emplace_back();
    }
    fixups_.emplace_back(field, it->second);
  }

  // Every string is stored once: rule names repeat in each function whose list holds the rule.
  std::uint64_t string_offset(const std::string &s) {
    auto [it, added] = strings_.emplace(s, 0);
    if (added) it->second = img_.append_string(s);
    return it->second;
  }

  // Keeps the record of size bytes just written at `at` unless an identical one is already
  // stored, in which case it is dropped and that one is used: a rule checked for several functions
  // (a chain walked for every function) is one record referenced from each function's list.
  std::uint64_t shared_record(std::uint64_t at, std::size_t size) {
    auto [it, added] = records_.emplace(img_.bytes_at(at, size), at);
    if (!added) img_.truncate(at);
    return it->second;
  }

  std::uint64_t write_function(const PdFunction &f, std::vector<std::uint64_t> *rules_out,
                               std::vector<std::uint64_t> *suppressions_out) {
    const std::uint64_t name = f.name ? string_offset(*f.name) : null();
    const std::size_t slots = f.suppressions.size() + 1 + f.rules.size() + 1;
    const std::uint64_t at = img_.reserve(kPdFunctionLists + 8 * slots);
    img_.put<std::uint64_t>(at + kPdFunctionName, name);
    img_.put<std::uint8_t>(at + kPdFunctionLetter, f.letter);
    img_.put<std::uint64_t>(at + kPdFunctionFlags, f.flags);
    const std::pair<const std::optional<PdHsDatabase> *, std::size_t> databases[] = {
        {&f.flow, kPdFunctionFlowDatabase},
        {&f.parameters, kPdFunctionParametersDatabase},
        {&f.script, kPdFunctionScriptDatabase},
        {&f.parameter1, kPdFunctionParameter1Database},
        {&f.parameter2, kPdFunctionParameter2Database},
    };
    for (const auto &[spec, field] : databases) {
      if (*spec) use_image(**spec, at + field);
      else img_.put<std::uint64_t>(at + field, null());
    }
    std::uint64_t slot = at + kPdFunctionLists;
    for (const auto &s : f.suppressions) {
      const std::size_t size = kPdSuppressionRequiredBits + 8 * words_;
      std::uint64_t rec = img_.reserve(size);
      img_.put<std::int32_t>(rec + kPdSuppressionBit, s.bit);
      write_bits(s.required_bits, rec + kPdSuppressionRequiredBits);
      rec = shared_record(rec, size);
      img_.put<std::uint64_t>(slot, rec);
      slot += 8;
      if (suppressions_out != nullptr) suppressions_out->push_back(rec);
    }
    img_.put<std::uint64_t>(slot, null());
    slot += 8;
    for (const auto &r : f.rules) {
      const std::uint64_t rule_name = r.name ? string_offset(*r.name) : null();
      const std::size_t size = kPdRuleRequiredBits + 8 * words_;
      std::uint64_t rec = img_.reserve(size);
      img_.put<std::uint32_t>(rec + kPdRuleId, r.id);
      img_.put<std::int32_t>(rec + kPdRuleType, r.type);
      img_.put<std::int32_t>(rec + kPdRuleLevel, r.level);
      img_.put<std::uint64_t>(rec + kPdRuleChain,
                              r.chain >= 0 ? chain_offset(static_cast<std::size_t>(r.chain)) : null());
      img_.put<std::uint64_t>(rec + kPdRuleName, rule_name);
      write_bits(r.required_bits, rec + kPdRuleRequiredBits);
      rec = shared_record(rec, size);
      img_.put<std::uint64_t>(slot, rec);
      slot += 8;
      if (rules_out != nullptr) rules_out->push_back(rec);
    }
    img_.put<std::uint64_t>(slot, null());
    return at;
  }

  std::uint64_t chain_offset(std::size_t index) const {
    if (index >= chains_.size()) throw std::runtime_error("rule names a chain that does not exist");
    return chains_[index];
  }

  const PdDatabase &db_;
  std::size_t words_ = 1;
  Image img_;
  std::vector<std::uint64_t> chains_;
  // The databases are compiled together once every record is laid, on a few threads: each is
  // compiled on its own, and a large set makes dozens of them.
  void compile_images() {
    const unsigned threads = std::max(1u, std::min({4u, std::thread::hardware_concurrency(),
                                                     static_cast<unsigned>(specs_.size())}));
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(threads);
    auto work = [&](unsigned t) {
      try {
        for (std::size_t i = next++; i < specs_.size(); i = next++) images_[i] = compile_in_place(*specs_[i]);
      } catch (...) {
        failures[t] = std::current_exception();
        next = specs_.size();
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto &th : pool) th.join();
    for (const auto &f : failures)
      if (f) std::rethrow_exception(f);
  }

  std::vector<const PdHsDatabase *> specs_;  // what images_[i] is compiled from (the description's own)
  std::vector<std::string> images_;
  std::map<std::string, std::size_t> image_index_;  // pattern list -> index in images_
  std::unordered_map<std::string, std::uint64_t> strings_;  // string -> offset of its bytes
  std::unordered_map<std::string, std::uint64_t> records_;  // rule or suppression bytes -> offset
  std::vector<std::pair<std::uint64_t, std::size_t>> fixups_;
};

}  // namespace

PdFile build_pd_database(const PdDatabase &db) { return Builder(db).build(); }

}  // namespace vrex::testing
