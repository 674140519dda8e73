// Rules model accessors over hand-laid records, the current model, and databases written by the
// test-side builder, dumped, restored and made current.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/model.h"
#include "shared-storage/dumper.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"

namespace {

using Getter = std::function<std::uint64_t(const unsigned char *)>;

// One row of a layout table. The offset and width say where the raw bytes lie, and get runs the
// accessor under test. check_fields compares the two, so a wrong row and a wrong accessor look
// alike in a failure: check both against the record layout.
struct FieldCase {
  const char *name;
  std::size_t offset;  // as stored, from the record layout tables
  std::size_t width;
  Getter get;  // the accessor's result as raw bits
};

// A row for a record that lies inside another one. Here get returns an address instead of a value,
// and check_embedded compares its distance from the record's start with offset, so nothing is read
// through it.
struct EmbeddedCase {
  const char *name;
  std::size_t offset;
  std::function<const void *(const unsigned char *)> get;
};

// Little-endian value of width bytes at p, assembled byte by byte.
std::uint64_t le_bytes(const unsigned char *p, std::size_t width) {
  std::uint64_t v = 0;
  // Testing i before decrementing it lets the unsigned index stop at 0 without wrapping. The
  // highest byte goes in first: bytes 34 12 with width 2 give 0x12, then 0x1234. The result holds
  // 8 bytes, so a width above 8 would push the upper ones out.
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Changes the type of the address and nothing else. The tests pass odd addresses, so the result
// may go to an accessor but must not be dereferenced here, because a direct member read would be
// misaligned.
template <typename T>
const T *as(const unsigned char *p) {
  return reinterpret_cast<const T *>(p);
}
std::uint64_t bits(const void *p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }
// Goes through the unsigned 32-bit type so that the upper half stays zero. A stored -1 becomes
// 0xFFFFFFFF, which is what le_bytes gives for 4 bytes; casting straight to 64 bits would extend
// the sign and the comparison would fail.
std::uint64_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::uint64_t bits(std::uint32_t v) { return v; }
std::uint64_t bits(std::uint64_t v) { return v; }
std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }
// Same reason as for the 32-bit overload: where char is signed, byte 0xE9 would otherwise widen to
// 0xFFFFFFFFFFFFFFE9 and differ from the single byte that le_bytes returns.
std::uint64_t bits(char v) { return static_cast<unsigned char>(v); }

// A record of random bytes placed at an odd address inside a larger buffer: no period, no
// alignment, so a field read at a wrong offset or width gives a different value.
class RandomRecord {
 public:
  // The record starts 5 bytes into the buffer, so the 16 extra bytes leave 11 behind it. An
  // accessor that reads slightly past the record then meets random bytes of this buffer and yields
  // a wrong value instead of leaving the allocation.
  explicit RandomRecord(std::size_t size, unsigned seed) : bytes_(size + 16) {
    std::mt19937 gen(seed);
    // Keeps the low 8 bits of each generator output. The seed is fixed by the caller, so a failing
    // comparison repeats with the same bytes on the next run.
    for (auto &b : bytes_) b = static_cast<unsigned char>(gen());
  }
  // The pointer is borrowed from bytes_ and is valid as long as this object lives.
  const unsigned char *record() const { return bytes_.data() + 5; }

 private:
  std::vector<unsigned char> bytes_;
};

// Reads each field twice, once through its accessor and once byte by byte, and expects equal bits.
// Size is the full size of the stored record, which bounds the table rows.
void check_fields(const char *record_name, std::size_t size, const std::vector<FieldCase> &cases) {
  // Two fills make a chance match unlikely. A one-byte field read at the wrong place agrees with
  // the right byte about once in 256 fills, and about once in 65536 for both.
  for (unsigned seed : {1u, 2u}) {
    RandomRecord rec(size, seed);
    for (const auto &c : cases) {
      // Guards the table itself: a row reaching past the record stops the check before le_bytes
      // reads there. The assertion leaves this helper only, so the calling test goes on to its
      // next record type.
      ASSERT_LE(c.offset + c.width, size) << record_name << "." << c.name;
      EXPECT_EQ(c.get(rec.record()), le_bytes(rec.record() + c.offset, c.width))
          << record_name << "." << c.name << " at 0x" << std::hex << c.offset;
    }
  }
}

void check_embedded(const char *record_name, const std::vector<EmbeddedCase> &cases) {
  // 4096 bytes exceed the largest embedded offset in the tables, 0x940 (2368), so the computed
  // addresses stay within the buffer. The contents do not matter because only addresses are
  // subtracted.
  RandomRecord rec(4096, 3);
  for (const auto &c : cases)
    EXPECT_EQ(static_cast<const unsigned char *>(c.get(rec.record())) - rec.record(),
              static_cast<std::ptrdiff_t>(c.offset))
        << record_name << "." << c.name;
}

// The pointer fields hold random bits here, so their values are compared as numbers and must not
// be followed. Fields whose accessors return a flag or an embedded record have their own tests
// below.
TEST(ModelAccessors, ScalarAndPointerFieldsReadAtTheirStoredOffsets) {
  using namespace vrex;
  check_fields("pattern_block", 48,
               {
                   {"pattern_text", 0x00, 8, [](auto p) { return bits(pattern_text(as<pattern_block>(p))); }},
                   {"pattern_size", 0x08, 4, [](auto p) { return bits(pattern_size(as<pattern_block>(p))); }},
                   {"pattern_code", 0x10, 8, [](auto p) { return bits(pattern_code(as<pattern_block>(p))); }},
                   {"pattern_extra", 0x20, 8, [](auto p) { return bits(pattern_extra(as<pattern_block>(p))); }},
               });
  // The 56 bytes are two 4-byte numbers followed by an embedded pattern_block of 48 bytes at
  // offset 8. Three such matchers lie back to back in a rule_record: 0x48, 0x80 and 0xB8 are 56
  // bytes apart, and the third ends at 0xF0, where param_suffix starts.
  check_fields("param_matcher", 56,
               {
                   {"match_kind", 0x00, 4, [](auto p) { return bits(match_kind(as<param_matcher>(p))); }},
                   {"text_length", 0x04, 4, [](auto p) { return bits(text_length(as<param_matcher>(p))); }},
               });
  // The size follows from the last record inside the root: target_set starts at 0x940 (2368) and
  // takes 24 bytes, which ends at 2392. The signature at 0x938 fills the 8 bytes just before it.
  check_fields("rules_root", 2392,
               {
                   {"param_patterns", 0x000, 8, [](auto p) { return bits(param_patterns(as<rules_root>(p))); }},
                   {"all_rules", 0x060, 8, [](auto p) { return bits(all_rules(as<rules_root>(p))); }},
                   {"chains", 0x068, 8, [](auto p) { return bits(chains(as<rules_root>(p))); }},
                   {"database_signature", 0x938, 8,
                    [](auto p) { return bits(database_signature(as<rules_root>(p))); }},
               });
  check_fields("rules_chain", 40,
               {
                   {"chain_key", 0x00, 4, [](auto p) { return bits(chain_key(as<rules_chain>(p))); }},
                   {"chain_name", 0x08, 8, [](auto p) { return bits(chain_name(as<rules_chain>(p))); }},
                   {"chain_rules", 0x18, 8, [](auto p) { return bits(chain_rules(as<rules_chain>(p))); }},
                   {"next_chain", 0x20, 8, [](auto p) { return bits(next_chain(as<rules_chain>(p))); }},
               });
  check_fields("rule_link", 16,
               {
                   {"link_rule", 0x00, 8, [](auto p) { return bits(link_rule(as<rule_link>(p))); }},
                   {"next_link", 0x08, 8, [](auto p) { return bits(next_link(as<rule_link>(p))); }},
               });
  // rule_id and rule_id32 share offset 0. The narrow one is the low half of the 64-bit id because
  // the layout is little-endian, so both rows must change together if the id ever moves.
  check_fields(
      "rule_record", 0x1D0,
      {
          {"rule_id", 0x000, 8, [](auto p) { return bits(rule_id(as<rule_record>(p))); }},
          {"rule_id32", 0x000, 4, [](auto p) { return bits(rule_id32(as<rule_record>(p))); }},
          {"rule_name", 0x008, 8, [](auto p) { return bits(rule_name(as<rule_record>(p))); }},
          {"uppercase_mode", 0x040, 4, [](auto p) { return bits(uppercase_mode(as<rule_record>(p))); }},
          {"param_suffix", 0x0F0, 8, [](auto p) { return bits(param_suffix(as<rule_record>(p))); }},
          {"param_suffix_length", 0x0F8, 8, [](auto p) { return bits(param_suffix_length(as<rule_record>(p))); }},
          {"script_test_kind", 0x100, 4, [](auto p) { return bits(script_test_kind(as<rule_record>(p))); }},
          {"script_suffix", 0x108, 8, [](auto p) { return bits(script_suffix(as<rule_record>(p))); }},
          {"script_suffix_length", 0x110, 8,
           [](auto p) { return bits(script_suffix_length(as<rule_record>(p))); }},
          {"script_pattern_size", 0x118, 4, [](auto p) { return bits(script_pattern_size(as<rule_record>(p))); }},
          {"script_pattern", 0x120, 8, [](auto p) { return bits(script_pattern(as<rule_record>(p))); }},
          {"mail_rule", 0x140, 4, [](auto p) { return bits(mail_rule(as<rule_record>(p))); }},
          {"rule_level", 0x144, 4, [](auto p) { return bits(rule_level(as<rule_record>(p))); }},
          {"rule_functions", 0x150, 8, [](auto p) { return bits(rule_functions(as<rule_record>(p))); }},
          {"rule_type", 0x15C, 4, [](auto p) { return bits(rule_type(as<rule_record>(p))); }},
          {"file_mode", 0x160, 4, [](auto p) { return bits(file_mode(as<rule_record>(p))); }},
          {"next_rule", 0x1A8, 8, [](auto p) { return bits(next_rule(as<rule_record>(p))); }},
          {"rule_flags", 0x1B0, 4, [](auto p) { return bits(rule_flags(as<rule_record>(p))); }},
          {"flow_letter", 0x1B4, 1, [](auto p) { return bits(flow_letter(as<rule_record>(p))); }},
          {"flow_prefix", 0x1B8, 8, [](auto p) { return bits(flow_prefix(as<rule_record>(p))); }},
          {"flow_prefix_length", 0x1C0, 8, [](auto p) { return bits(flow_prefix_length(as<rule_record>(p))); }},
          {"flow_match", 0x1C8, 4, [](auto p) { return bits(flow_match(as<rule_record>(p))); }},
      });
  // The set of script keys takes the first 24 bytes, which is why the list pointer comes at 0x18.
  // The count at 0x20 belongs to that pointer's array and is a separate number from the item count
  // inside the set.
  check_fields("fp_set", 40,
               {
                   {"fp_lists", 0x18, 8, [](auto p) { return bits(fp_lists(as<fp_set>(p))); }},
                   {"fp_list_count", 0x20, 4, [](auto p) { return bits(fp_list_count(as<fp_set>(p))); }},
               });
  check_fields("param_pattern", 56,
               {
                   {"param_code", 0x08, 8, [](auto p) { return bits(param_code(as<param_pattern>(p))); }},
                   {"param_extra", 0x18, 8, [](auto p) { return bits(param_extra(as<param_pattern>(p))); }},
                   {"param_code_size", 0x28, 4, [](auto p) { return bits(param_code_size(as<param_pattern>(p))); }},
                   {"param_log_mode", 0x2C, 4, [](auto p) { return bits(param_log_mode(as<param_pattern>(p))); }},
                   {"next_param_pattern", 0x30, 8,
                    [](auto p) { return bits(next_param_pattern(as<param_pattern>(p))); }},
               });
}

TEST(ModelAccessors, EmbeddedRecordsLieAtTheirStoredOffsets) {
  using namespace vrex;
  check_embedded("param_matcher", {{"matcher_pattern", 0x08, [](auto p) { return matcher_pattern(as<param_matcher>(p)); }}});
  check_embedded("rules_root",
                 {
                     {"function_letters", 0x008, [](auto p) { return function_letters(as<rules_root>(p)); }},
                     {"domain_names", 0x028, [](auto p) { return domain_names(as<rules_root>(p)); }},
                     {"letter_functions", 0x070, [](auto p) { return letter_functions(as<rules_root>(p)); }},
                     {"whitelist", 0x090, [](auto p) { return whitelist(as<rules_root>(p)); }},
                     {"flagged_functions", 0x0F0, [](auto p) { return flagged_functions(as<rules_root>(p)); }},
                     {"global_fp_set", 0x110, [](auto p) { return global_fp_set(as<rules_root>(p)); }},
                     {"target_set", 0x940, [](auto p) { return target_set(as<rules_root>(p)); }},
                 });
  check_embedded("rule_record",
                 {
                     {"flow_pattern", 0x010, [](auto p) { return flow_pattern(as<rule_record>(p)); }},
                     {"param_test", 0x048, [](auto p) { return param_test(as<rule_record>(p)); }},
                     {"param0_test", 0x080, [](auto p) { return param0_test(as<rule_record>(p)); }},
                     {"param1_test", 0x0B8, [](auto p) { return param1_test(as<rule_record>(p)); }},
                     {"param_set", 0x168, [](auto p) { return param_set(as<rule_record>(p)); }},
                     {"rule_fp_set", 0x180, [](auto p) { return rule_fp_set(as<rule_record>(p)); }},
                 });
  check_embedded("fp_set", {{"fp_scripts", 0x00, [](auto p) { return fp_scripts(as<fp_set>(p)); }}});
}

TEST(ModelAccessors, FlagsAreAnyNonZeroValue) {
  // check_always, functions_only and uses_param_set are i32 flags: set for any non-zero value.
  for (std::int32_t v : {0, 1, 2, -1, 0x100, INT32_MIN}) {
    // The 3 extra bytes shift the record to an offset that is not a multiple of 4, so the flags
    // are read unaligned. Everything else stays zero, which means a read at a neighbouring offset
    // reports false for a set flag.
    unsigned char rule[0x1D0 + 3] = {};
    unsigned char chain[40 + 3] = {};
    // 0x158 is functions_only, 0x164 is uses_param_set, and 0x14 in the chain is check_always.
    // These offsets stand here because the accessors return bool and so do not fit the raw-bits
    // tables above.
    std::memcpy(rule + 3 + 0x158, &v, 4);
    std::memcpy(rule + 3 + 0x164, &v, 4);
    std::memcpy(chain + 3 + 0x14, &v, 4);
    EXPECT_EQ(vrex::functions_only(as<rule_record>(rule + 3)), v != 0) << v;
    EXPECT_EQ(vrex::uses_param_set(as<rule_record>(rule + 3)), v != 0) << v;
    EXPECT_EQ(vrex::check_always(as<rules_chain>(chain + 3)), v != 0) << v;
  }
}

TEST(ModelAccessors, FalsePositiveListEntriesStayInsideTheStoredArray) {
  unsigned char items[3][0x1D0] = {};
  unsigned char array[3 * 8 + 1];
  for (int i = 0; i < 3; ++i) {
    // The middle entry is stored as NULL to show that an empty list inside the bounds comes back
    // as NULL, just like an index outside them. A caller of fp_list therefore cannot tell the two
    // cases apart and has to accept NULL for both.
    const void *p = i == 1 ? nullptr : items[i];
    std::memcpy(array + 1 + 8 * i, &p, 8);  // unaligned array of item pointers
  }
  unsigned char set[40 + 1] = {};
  const void *array_ptr = array + 1;
  std::memcpy(set + 1 + 0x18, &array_ptr, 8);

  struct Case {
    std::int32_t count;
    std::int64_t index;
    const void *expected;
  };
  // The row with count 2 and index 2 is the telling one: the array still holds items[2] there, so
  // a NULL result shows that the stored count sets the limit. Negative counts and negative indexes
  // must give NULL too, which an unsigned comparison of either value could get wrong.
  const Case cases[] = {
      {3, 0, items[0]}, {3, 1, nullptr}, {3, 2, items[2]}, {3, 3, nullptr},  // beyond the array
      {3, -1, nullptr}, {2, 2, nullptr},                                     // count bounds the array
      {0, 0, nullptr},  {-4, 0, nullptr},
  };
  for (const auto &c : cases) {
    std::memcpy(set + 1 + 0x20, &c.count, 4);
    EXPECT_EQ(static_cast<const void *>(vrex::fp_list(as<fp_set>(set + 1), c.index)), c.expected)
        << "count " << c.count << " index " << c.index;
  }
  // A NULL array together with a count of 3 must also give NULL. Index 0 passes the count check
  // here, so without a test of the array pointer itself the lookup would read at address 0.
  const void *none = nullptr;
  std::memcpy(set + 1 + 0x18, &none, 8);
  const std::int32_t three = 3;
  std::memcpy(set + 1 + 0x20, &three, 4);
  EXPECT_EQ(vrex::fp_list(as<fp_set>(set + 1), 0), nullptr);
}

TEST(CurrentModel, ReferencesFollowTheRootAndClearTogether) {
  // The test starts from the state with no current model. That state belongs to the whole process,
  // so a test that sets a model has to clear it again, or these three expectations depend on the
  // order of the tests.
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  EXPECT_EQ(vrex::current_function_letters(), nullptr);
  EXPECT_EQ(vrex::current_target_set(), nullptr);

  // The bytes are zero and the root starts one byte in. That is enough because the current
  // references are addresses computed from the root, and the comparisons below do not look at any
  // contents.
  std::vector<unsigned char> bytes(2392 + 1);
  auto *root = reinterpret_cast<rules_root *>(bytes.data() + 1);
  auto at = [&](std::size_t off) { return static_cast<const void *>(bytes.data() + 1 + off); };

  vrex::set_current_model(root);
  EXPECT_EQ(vrex_get_global_data(), root);
  EXPECT_EQ(vrex::current_root(), root);
  EXPECT_EQ(static_cast<const void *>(vrex::current_function_letters()), at(0x008));
  EXPECT_EQ(static_cast<const void *>(vrex::current_domain_names()), at(0x028));
  EXPECT_EQ(static_cast<const void *>(vrex::current_flagged_functions()), at(0x0F0));
  EXPECT_EQ(static_cast<const void *>(vrex::current_global_fp_set()), at(0x110));
  EXPECT_EQ(static_cast<const void *>(vrex::current_target_set()), at(0x940));

  // The empty root of the second-generation database: current, but no references.
  std::vector<unsigned char> empty(2392);
  auto *empty_root = reinterpret_cast<rules_root *>(empty.data());
  // The full model is still current at this point, on purpose. If this call replaced the root
  // alone and left the references as they were, they would still point into the first buffer and
  // the expectations below would fail.
  vrex::set_current_root_only(empty_root);
  EXPECT_EQ(vrex_get_global_data(), empty_root);
  EXPECT_EQ(vrex::current_function_letters(), nullptr);
  EXPECT_EQ(vrex::current_domain_names(), nullptr);
  EXPECT_EQ(vrex::current_flagged_functions(), nullptr);
  EXPECT_EQ(vrex::current_global_fp_set(), nullptr);
  EXPECT_EQ(vrex::current_target_set(), nullptr);

  vrex::set_current_model(root);
  vrex::clear_current_model();
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  EXPECT_EQ(vrex::current_function_letters(), nullptr);
  EXPECT_EQ(vrex::current_global_fp_set(), nullptr);

  vrex::set_current_model(root);
  // Setting a NULL root must act like clearing. Computing the references from NULL would give
  // small non-NULL addresses such as 0x28 for the domain names, and a caller testing for NULL
  // would then read through them.
  vrex::set_current_model(nullptr);
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  EXPECT_EQ(vrex::current_domain_names(), nullptr);
}


// ---- Databases written by the builder ------------------------------------------------------------

namespace rdb = vrex::rulesdb;

// True for a match, false for no match, for an error and for a NULL pattern. The 30 slots hold up
// to 10 pairs of offsets, since pcre uses two thirds of the vector for results; with more groups
// than that pcre_exec returns 0, which this would report as no match.
bool runs(const pcre *code, const pcre_extra *extra, const std::string &subject, int options) {
  int ovector[30];
  return code != nullptr && pcre_exec(code, extra, subject.data(), static_cast<int>(subject.size()), 0, options,
                                      ovector, 30) > 0;
}
// Anchored means the pattern has to match at the first byte of the flow: e[vw]\|k accepts "ew|kl|"
// and refuses "fg|ev|kl|", although the text occurs later in it. Start optimizations are off, so
// the answer comes from running the compiled code itself.
constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kUnanchored = PCRE_NO_START_OPTIMIZE;

// The study-data pointer and flags of a stored pcre_extra block (unaligned in the region).
const void *study_data_of(const pcre_extra *e) { return vrex::load_ptr<const void>(e, offsetof(pcre_extra, study_data)); }
unsigned long extra_flags(const pcre_extra *e) { return vrex::load<unsigned long>(e, offsetof(pcre_extra, flags)); }

// Makes NULL comparable. Building a std::string from a NULL pointer is undefined, so a missing
// text becomes a visible marker that also reads well in a failure message.
std::string str(const char *s) { return s == nullptr ? std::string("<NULL>") : std::string(s); }

// Returns the index of a stored text that the given text ends with, or VREX_REV_SET_NONE. With
// "/wp-config.php" stored, "/var/www/wp-config.php" is found. For an fp_set the index also selects
// the entry of fp_lists.
std::uint32_t find_partial(const rev_set *set, const std::string &text) {
  return vrex_rev_ordered_find_partial(set, text.data(), static_cast<std::uint32_t>(text.size()));
}

// The values here and the expectations in expect_full_database form a pair, so change them
// together. Rule zero fills most fields, while rules one and two leave many unset to show the
// defaults.
rdb::Database full_database() {
  rdb::Database db;
  db.param_patterns.push_back({"union\\s+select", true, 0, 1});
  // A parameter pattern without an expression. It must still become a record in the list, with
  // size 0 and NULL code, so code that walks the list has to test for missing code instead of
  // taking it as the end.
  db.param_patterns.push_back({std::nullopt, true, 0, 0});
  db.hook("eval", 'e', '2');
  db.hook("fopen", 'f', '1', '0');
  // A name with a byte above 0x7F. Its hash depends on whether char is taken as signed or
  // unsigned, so it is found only if the builder and map_get_ treat such bytes alike.
  db.hook("fun\xe9", 'x');
  db.domain_names = {"example.com"};
  db.flagged_functions = {"mail", "exec"};
  db.whitelist_slot_keys = {"stale"};
  db.database_signature = -42;
  db.target_set = {"/etc/passwd", "/wp-config.php", "/uploads/"};
  db.global_fp_set.lists = {{"***", {rdb::compiled("x\\|")}}};

  rdb::Rule r0;
  r0.rule_id = 0x100013880ull;  // low 32 bits: 80000
  r0.rule_name = "rule zero";
  r0.flow_pattern = rdb::compiled("e[vw]\\|k");
  r0.uppercase_mode = 2;
  r0.param_test = rdb::prefix_test("/etc/");
  r0.param0_test = rdb::regex_test("^/tmp/.*\\.php$");
  r0.param_suffix = ".php";
  r0.script_test_kind = 2;
  r0.script_suffix = "index.php";
  // An explicit length wins over the length of the text: 5 is stored although "index.php" has 9
  // characters. The flow prefix below does the same with 3 of 4. The parameter suffix ".php" sets
  // no length and gets the measured 4.
  r0.script_suffix_length = 5;
  r0.script_pattern = "/var/www/.*";
  r0.rule_level = 3;
  r0.rule_functions = std::vector<std::string>{"fopen", "file_get_contents"};
  r0.functions_only = 1;
  r0.rule_type = 4;
  r0.file_mode = 2;
  r0.uses_param_set = 1;
  r0.param_set = {"passwd", "shadow"};
  // Two lists under two keys. The first one mixes a plain text "A" with a compiled pattern, which
  // shows that items of both sorts can follow each other in one list and keep their given order.
  r0.rule_fp_set.lists = {{"index.php", {rdb::text_only("A"), rdb::compiled("EV\\|")}}, {"***", {rdb::compiled("ev\\|kl")}}};
  r0.rule_flags = 1 | 4;
  r0.flow_letter = 'e';
  r0.flow_prefix = "ev|k";
  r0.flow_prefix_length = 3;
  r0.flow_match = 1;
  db.add_rule(r0);

  rdb::Rule r1;
  r1.rule_id = 5;
  r1.rule_name = "rule one";
  r1.mail_rule = 1;
  r1.rule_flags = 8;
  r1.flow_letter = 'm';
  r1.flow_match = 2;
  db.add_rule(r1);

  rdb::Rule r2;
  r2.rule_id = 120000;
  r2.flow_pattern = rdb::text_only("never");
  db.add_rule(r2);

  // The numbers in the last braces are indexes in the order of the add_rule calls, not rule ids.
  // Rule 1 appears in both chains so that sharing one stored record between chains is exercised.
  db.chains.push_back({7, "group seven", 0, {0, 1}});
  db.chains.push_back({0, std::nullopt, 1, {1, 2}});
  return db;
}

// Every accessor over the model of full_database(), restored in [region, region + size).
void expect_full_database(const rules_root *root, const unsigned char *region, std::size_t size) {
  using namespace vrex;
  // Tells whether a pointer was relocated into the restored region. The end is exclusive. A
  // pointer that still held an address from the building process would normally fall outside and
  // fail here, even if that memory happened to be readable.
  auto inside = [&](const void *p) {
    auto *b = static_cast<const unsigned char *>(p);
    return b >= region && b < region + size;
  };
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(inside(root));
  EXPECT_EQ(database_signature(root), -42);

  // Parameter patterns.
  const param_pattern *pp = param_patterns(root);
  ASSERT_NE(pp, nullptr);
  EXPECT_GT(param_code_size(pp), 0);
  EXPECT_EQ(param_log_mode(pp), 1);
  ASSERT_NE(param_extra(pp), nullptr);
  // The study data hangs two steps below the pattern record: the record points to the extra block,
  // and that block holds a pointer of its own. Both have to be relocated, and this checks the
  // inner one.
  EXPECT_TRUE(inside(study_data_of(param_extra(pp))));
  // The subject has two spaces between the words, so the match needs the repetition in \s+ to have
  // survived storage. The next subject lacks the second word and must fail.
  EXPECT_TRUE(runs(param_code(pp), param_extra(pp), "1 union  select", kUnanchored));
  EXPECT_FALSE(runs(param_code(pp), param_extra(pp), "1 union", kUnanchored));
  pp = next_param_pattern(pp);
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(param_code_size(pp), 0);
  EXPECT_EQ(param_code(pp), nullptr);
  EXPECT_EQ(param_extra(pp), nullptr);
  EXPECT_EQ(next_param_pattern(pp), nullptr);

  // Maps, searched in place.
  const void *v = map_get_(function_letters(root), "eval");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(function_letter(v), 'e');
  EXPECT_EQ(function_hook_byte(v), '1');
  EXPECT_EQ(function_param_flags(v), '2');
  v = map_get_(function_letters(root), "fopen");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(function_hook_byte(v), '0');
  v = map_get_(function_letters(root), "fun\xe9");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(function_letter(v), 'x');
  // "exec" is a flagged function but was never hooked, so it must be missing here while the other
  // map has it. A builder that mixed up the two maps would fail on this line.
  EXPECT_EQ(map_get_(function_letters(root), "exec"), nullptr);
  EXPECT_NE(map_get_(domain_names(root), "example.com"), nullptr);
  EXPECT_EQ(map_get_(domain_names(root), "example.org"), nullptr);
  // The opposite direction of function_letters: a one-letter key leads to the function name. The
  // database description sets no such entries itself; they come from the hook calls.
  v = map_get_(letter_functions(root), "e");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(letter_function_name(v), "eval");
  v = map_get_(letter_functions(root), "x");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(letter_function_name(v), "fun\xe9");
  EXPECT_NE(map_get_(flagged_functions(root), "mail"), nullptr);
  EXPECT_NE(map_get_(flagged_functions(root), "exec"), nullptr);
  EXPECT_EQ(map_get_(flagged_functions(root), "eval"), nullptr);
  EXPECT_NE(map_get_(whitelist(root), "stale"), nullptr);

  // Sets.
  EXPECT_NE(find_partial(target_set(root), "/var/www/wp-config.php"), VREX_REV_SET_NONE);
  EXPECT_NE(find_partial(target_set(root), "/etc/passwd"), VREX_REV_SET_NONE);
  EXPECT_EQ(find_partial(target_set(root), "/etc/hosts"), VREX_REV_SET_NONE);
  const fp_set *global = global_fp_set(root);
  EXPECT_EQ(fp_list_count(global), 1);
  // The index found among the script keys is used directly as the index into the lists. This works
  // because the builder keeps both in the same order, which FalsePositiveListsFollowTheirKeys
  // checks with shuffled keys.
  const std::uint32_t g = find_partial(fp_scripts(global), "***");
  ASSERT_NE(g, VREX_REV_SET_NONE);
  ASSERT_NE(fp_list(global, g), nullptr);
  EXPECT_TRUE(runs(pattern_code(flow_pattern(fp_list(global, g))), pattern_extra(flow_pattern(fp_list(global, g))),
                   "x|y|", kAnchored));

  // The list of every rule.
  const rule_record *r0 = all_rules(root);
  ASSERT_NE(r0, nullptr);
  const rule_record *r1 = next_rule(r0);
  ASSERT_NE(r1, nullptr);
  const rule_record *r2 = next_rule(r1);
  ASSERT_NE(r2, nullptr);
  // The list ends after three rules. The items of false-positive lists are rule_record blocks as
  // well and are linked through the same next_rule field, but they must not turn up in this list.
  EXPECT_EQ(next_rule(r2), nullptr);

  // Chains and links: rule one is linked from both chains and lies once in all_rules.
  const rules_chain *c0 = chains(root);
  ASSERT_NE(c0, nullptr);
  EXPECT_EQ(chain_key(c0), 7u);
  EXPECT_EQ(str(chain_name(c0)), "group seven");
  EXPECT_FALSE(check_always(c0));
  const rule_link *l = chain_rules(c0);
  ASSERT_NE(l, nullptr);
  // Compares addresses, not contents: a link has to point at the very record that lies in
  // all_rules. A copy with equal fields would fail.
  EXPECT_EQ(link_rule(l), r0);
  ASSERT_NE(next_link(l), nullptr);
  EXPECT_EQ(link_rule(next_link(l)), r1);
  EXPECT_EQ(next_link(next_link(l)), nullptr);
  const rules_chain *c1 = next_chain(c0);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(chain_key(c1), 0u);
  EXPECT_EQ(chain_name(c1), nullptr);
  EXPECT_TRUE(check_always(c1));
  l = chain_rules(c1);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(link_rule(l), r1);
  ASSERT_NE(next_link(l), nullptr);
  EXPECT_EQ(link_rule(next_link(l)), r2);
  EXPECT_EQ(next_link(next_link(l)), nullptr);
  EXPECT_EQ(next_chain(c1), nullptr);

  // Rule zero: every field.
  EXPECT_EQ(rule_id(r0), 0x100013880ull);
  EXPECT_EQ(rule_id32(r0), 80000u);
  EXPECT_EQ(str(rule_name(r0)), "rule zero");
  const pattern_block *fp0 = flow_pattern(r0);
  EXPECT_EQ(str(pattern_text(fp0)), "e[vw]\\|k");
  EXPECT_GT(pattern_size(fp0), 0);
  ASSERT_NE(pattern_extra(fp0), nullptr);
  EXPECT_TRUE(inside(pattern_code(fp0)));
  EXPECT_TRUE(inside(pattern_extra(fp0)));
  EXPECT_TRUE(inside(study_data_of(pattern_extra(fp0))));
  // Equality instead of a bit test: the study-data flag must be the one flag set, because any
  // other flag would tell pcre to use a further field of the block.
  EXPECT_EQ(extra_flags(pattern_extra(fp0)), static_cast<unsigned long>(PCRE_EXTRA_STUDY_DATA));
  EXPECT_TRUE(runs(pattern_code(fp0), pattern_extra(fp0), "ew|kl|", kAnchored));
  EXPECT_FALSE(runs(pattern_code(fp0), pattern_extra(fp0), "fg|ev|kl|", kAnchored));
  EXPECT_EQ(uppercase_mode(r0), 2);
  EXPECT_EQ(match_kind(param_test(r0)), 1);
  EXPECT_EQ(text_length(param_test(r0)), 5);
  EXPECT_EQ(str(pattern_text(matcher_pattern(param_test(r0)))), "/etc/");
  // A prefix test keeps its text and has no compiled form, so the size is 0. The text length of 5
  // above is what bounds the comparison with "/etc/".
  EXPECT_EQ(pattern_size(matcher_pattern(param_test(r0))), 0);
  EXPECT_EQ(match_kind(param0_test(r0)), 2);
  const pattern_block *m0 = matcher_pattern(param0_test(r0));
  EXPECT_GT(pattern_size(m0), 0);
  EXPECT_TRUE(runs(pattern_code(m0), nullptr, "/tmp/x.php", kUnanchored));
  EXPECT_FALSE(runs(pattern_code(m0), nullptr, "/tmp/x.phps", kUnanchored));
  EXPECT_EQ(match_kind(param1_test(r0)), 0);
  EXPECT_EQ(pattern_text(matcher_pattern(param1_test(r0))), nullptr);
  EXPECT_EQ(str(param_suffix(r0)), ".php");
  EXPECT_EQ(param_suffix_length(r0), 4u);
  EXPECT_EQ(script_test_kind(r0), 2);
  EXPECT_EQ(str(script_suffix(r0)), "index.php");
  EXPECT_EQ(script_suffix_length(r0), 5u);
  EXPECT_GT(script_pattern_size(r0), 0);
  EXPECT_TRUE(runs(script_pattern(r0), nullptr, "/var/www/index.php", kUnanchored));
  EXPECT_FALSE(runs(script_pattern(r0), nullptr, "/srv/index.php", kUnanchored));
  EXPECT_EQ(mail_rule(r0), 0);
  EXPECT_EQ(rule_level(r0), 3);
  ASSERT_NE(rule_functions(r0), nullptr);
  // Unlike the maps embedded in the root, this one is a separate block reached through a pointer.
  // It can therefore be NULL, as it is for rule one below, and must be tested before a lookup.
  EXPECT_TRUE(inside(rule_functions(r0)));
  EXPECT_NE(map_get_(rule_functions(r0), "file_get_contents"), nullptr);
  EXPECT_EQ(map_get_(rule_functions(r0), "fwrite"), nullptr);
  EXPECT_TRUE(functions_only(r0));
  EXPECT_EQ(rule_type(r0), 4);
  EXPECT_EQ(file_mode(r0), 2);
  EXPECT_TRUE(uses_param_set(r0));
  EXPECT_NE(find_partial(param_set(r0), "/etc/shadow"), VREX_REV_SET_NONE);
  EXPECT_EQ(find_partial(param_set(r0), "/etc/group"), VREX_REV_SET_NONE);
  EXPECT_EQ(rule_flags(r0), 5);
  EXPECT_EQ(flow_letter(r0), 'e');
  EXPECT_EQ(str(flow_prefix(r0)), "ev|k");
  EXPECT_EQ(flow_prefix_length(r0), 3u);
  EXPECT_EQ(flow_match(r0), 1);

  // Its false-positive set: an "A" marker and a pattern for index.php, and the "***" fallback.
  const fp_set *fps = rule_fp_set(r0);
  EXPECT_EQ(fp_list_count(fps), 2);
  const std::uint32_t k = find_partial(fp_scripts(fps), "/var/www/index.php");
  ASSERT_NE(k, VREX_REV_SET_NONE);
  const rule_record *item = fp_list(fps, k);
  ASSERT_NE(item, nullptr);
  // The first item is the plain marker, with text and a compiled size of 0. The pattern that was
  // given second follows through next_rule, so the order inside a list is kept.
  EXPECT_EQ(str(pattern_text(flow_pattern(item))), "A");
  EXPECT_EQ(pattern_size(flow_pattern(item)), 0);
  item = next_rule(item);
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(runs(pattern_code(flow_pattern(item)), pattern_extra(flow_pattern(item)), "EV|kl|", kAnchored));
  EXPECT_EQ(next_rule(item), nullptr);
  const std::uint32_t fallback = find_partial(fp_scripts(fps), "***");
  ASSERT_NE(fallback, VREX_REV_SET_NONE);
  EXPECT_NE(fallback, k);
  ASSERT_NE(fp_list(fps, fallback), nullptr);
  EXPECT_EQ(str(pattern_text(flow_pattern(fp_list(fps, fallback)))), "ev\\|kl");

  // Rules one and two: defaults are zero, absent texts NULL.
  EXPECT_EQ(rule_id(r1), 5u);
  EXPECT_EQ(mail_rule(r1), 1);
  EXPECT_EQ(rule_flags(r1), 8);
  EXPECT_EQ(flow_letter(r1), 'm');
  EXPECT_EQ(flow_match(r1), 2);
  EXPECT_EQ(flow_prefix(r1), nullptr);
  EXPECT_EQ(flow_prefix_length(r1), 0u);
  EXPECT_EQ(rule_functions(r1), nullptr);
  EXPECT_EQ(fp_list_count(rule_fp_set(r1)), 0);
  EXPECT_EQ(fp_lists(rule_fp_set(r1)), nullptr);
  EXPECT_EQ(pattern_size(flow_pattern(r1)), 0);
  EXPECT_EQ(pattern_code(flow_pattern(r1)), nullptr);
  EXPECT_EQ(rule_id32(r2), 120000u);
  EXPECT_EQ(rule_name(r2), nullptr);
  EXPECT_EQ(str(pattern_text(flow_pattern(r2))), "never");
  EXPECT_EQ(pattern_size(flow_pattern(r2)), 0);

  // The loader's byte-order conversion accepts the stored patterns as they are.
  EXPECT_EQ(pcre_pattern_to_host_byte_order(pattern_code(fp0), pattern_extra(fp0), nullptr), 0);
  EXPECT_EQ(pcre_pattern_to_host_byte_order(param_code(param_patterns(root)), param_extra(param_patterns(root)), nullptr), 0);
}

// Made current, the restored model answers through the current-model references too.
void expect_current(rules_root *root) {
  vrex::set_current_model(root);
  EXPECT_EQ(vrex_get_global_data(), root);
  EXPECT_EQ(vrex::current_function_letters(), vrex::function_letters(root));
  EXPECT_NE(map_get_(vrex::current_function_letters(), "eval"), nullptr);
  EXPECT_NE(map_get_(vrex::current_domain_names(), "example.com"), nullptr);
  EXPECT_NE(map_get_(vrex::current_flagged_functions(), "mail"), nullptr);
  EXPECT_EQ(vrex::fp_list_count(vrex::current_global_fp_set()), 1);
  EXPECT_NE(find_partial(vrex::current_target_set(), "/x/uploads/"), VREX_REV_SET_NONE);
  // Clears the references before returning because the callers free or unmap the region next. Left
  // in place, they would point into released memory for whatever test runs afterwards.
  vrex::clear_current_model();
  EXPECT_EQ(vrex_get_global_data(), nullptr);
}

std::time_t mtime(const std::string &path) {
  struct stat st {};
  // A failed stat gives -1, which is lower than the time of a file just written. The time has
  // whole seconds, so two files written within the same second compare as equal.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

TEST(BuiltDatabase, InMemoryRegionAnswersEveryAccessor) {
  // The region owns the memory behind root(), so it has to stay alive through both checks. No dump
  // is involved here, which separates mistakes in the layout from mistakes in writing or
  // restoring.
  const rdb::Region region = rdb::build_region(full_database());
  expect_full_database(region.root(), static_cast<const unsigned char *>(region.data()), region.size());
  expect_current(region.root());
}

TEST(BuiltDatabase, RestoredDumpFileAnswersEveryAccessor) {
  vrex::testing::TempDir dir;
  const std::string data = dir.path().string() + "/";
  rdb::install_database(full_database(), data, {.versioned = true, .forms = rdb::kDumpFile});
  const std::string path = data + "sigs/PA_RULES_VERSION/.rules";
  EXPECT_TRUE(std::filesystem::exists(data + ".vrex-lock"));
  EXPECT_FALSE(std::filesystem::exists(path + "dump"));

  void *region = brp_restore_dump(path.c_str(), vrex::kDumpScrambleKey);
  ASSERT_NE(region, nullptr);
  auto *root = static_cast<rules_root *>(brp_get_pointer_with_number(region, 0));
  expect_full_database(root, static_cast<const unsigned char *>(region), brp_get_region_size(region));
  expect_current(root);
  // A region from brp_restore_dump is released with free. This comes last because root and
  // everything the checks looked at lie inside it.
  std::free(region);
}

// The mapped twin, laid out in place by the builder or made from the dump file by the converter.
TEST(BuiltDatabase, MappedDumpAnswersEveryAccessor) {
  for (bool converted : {false, true}) {
    vrex::testing::TempDir dir;
    const std::string data = dir.path().string() + "/";
    // The converted run installs the dump file alone, so the twin checked below can come from
    // nowhere but the converter. The other run lets the builder write both forms.
    rdb::install_database(full_database(), data, {.forms = converted ? unsigned{rdb::kDumpFile} : rdb::kBothForms});
    if (converted) rdb::convert_to_mapped_dump(data + ".rules");
    ASSERT_TRUE(std::filesystem::exists(data + ".rules"));
    ASSERT_TRUE(std::filesystem::exists(data + ".rulesdump"));
    // The mapped twin is not older than its dump file, so a loader prefers it.
    EXPECT_GE(mtime(data + ".rulesdump"), mtime(data + ".rules"));

    // The restore call fills in the function that releases this region. It has to be used in place
    // of free, since a mapped region need not come from the heap.
    brp_region_release_fn release = nullptr;
    void *region = brp_restore_mmap_dump((data + ".rulesdump").c_str(), &release);
    ASSERT_NE(region, nullptr) << "converted " << converted;
    ASSERT_NE(release, nullptr);
    auto *root = static_cast<rules_root *>(brp_get_pointer_with_number(region, 0));
    expect_full_database(root, static_cast<const unsigned char *>(region), brp_get_region_size(region));
    expect_current(root);
    release(region);
  }
}


// Keys with bytes of 0x80 and more and with a shared 16-byte head: the stored map has the bucket
// count and chain order that inserting the same keys one by one with map_set_ gives.
TEST(BuiltDatabase, StoredMapsHaveTheLayoutOfTheMapFunctions) {
  // 2, 3, 5 and 9 lie one past 1, 2, 4 and 8. A table that grows at powers of two has just grown
  // at these sizes, so a builder that picks its bucket count by another rule shows up here.
  for (std::size_t n : {1u, 2u, 3u, 5u, 9u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i)
      keys.push_back((i % 2 ? std::string("\xe9") : std::string()) + "a_function_name_longer_than_16_" + std::to_string(i));
    rdb::Database db;
    db.flagged_functions = keys;
    const rdb::Region region = rdb::build_region(db);
    map *stored = vrex::flagged_functions(region.root());

    map heap{};
    const std::int32_t one = 1;
    // The value is the same 4-byte 1 for every key because the comparison concerns the bucket
    // count, the node count and the order of the keys.
    for (const auto &k : keys) ASSERT_EQ(map_set_(&heap, k.c_str(), &one, 4), 0);
    EXPECT_EQ(vrex::load_u32(stored, 8), heap.bucket_count) << n;
    EXPECT_EQ(vrex::load_u32(stored, 12), heap.node_count) << n;

    // Iteration visits the buckets in turn and follows the nodes in each, so equal sequences mean
    // that the keys share buckets and chain order as well. Looking the keys up would not reveal a
    // different chain order.
    std::vector<std::string> stored_order, heap_order;
    map_iter it = map_iter_();
    for (const char *k; (k = map_next_(stored, &it)) != nullptr;) stored_order.emplace_back(k);
    it = map_iter_();
    for (const char *k; (k = map_next_(&heap, &it)) != nullptr;) heap_order.emplace_back(k);
    EXPECT_EQ(stored_order, heap_order) << n;
    for (const auto &k : keys) EXPECT_NE(map_get_(stored, k.c_str()), nullptr) << k;
    map_deinit_(&heap);
  }
}

// Items are stored reversed in the set's order (signed bytes, a prefix first), as inserting the
// texts one by one gives; repeated texts are stored once.
TEST(BuiltDatabase, StoredSetsHaveTheOrderOfTheSetFunctions) {
  // Ten texts, nine of them distinct because ".php" comes twice. Comparison runs from the last
  // character, so "a", "ba" and "0ba" form a run in which each is a prefix of the next once
  // reversed. The empty text is a valid item too.
  const std::vector<std::string> texts = {"a", "0ba", ".php", "\xe9x", "x\xe9", "", "ab", "b", ".php", "ba"};
  rdb::Database db;
  db.target_set = texts;
  const rdb::Region region = rdb::build_region(db);
  const rev_set *stored = vrex::target_set(region.root());
  // A root without chains, rules or parameter patterns is valid: those lists are NULL.
  EXPECT_EQ(vrex::chains(region.root()), nullptr);
  EXPECT_EQ(vrex::all_rules(region.root()), nullptr);
  EXPECT_EQ(vrex::param_patterns(region.root()), nullptr);

  rev_set heap{};
  vrex_initialize_rev_ordered_set(&heap, 16, nullptr);
  for (const auto &t : texts)
    ASSERT_NE(vrex_rev_ordered_set_insert(&heap, t.data(), static_cast<std::uint32_t>(t.size())), VREX_REV_SET_NONE);
  // Stops the test if the counts differ, because the loop below takes its limit from the heap set
  // and would otherwise read past the stored items.
  ASSERT_EQ(vrex::load_u32(stored, 8), heap.item_count);
  EXPECT_EQ(vrex::load_u32(stored, 12), heap.item_count);  // capacity: exactly the items
  EXPECT_EQ(vrex::load_ptr<void>(stored, 16), region.data());  // owner: the region itself
  const void *items = vrex::load_ptr<void>(stored, 0);
  for (std::uint32_t i = 0; i < heap.item_count; ++i)
    EXPECT_EQ(str(vrex::load_ptr<const char>(items, 8 * i)), str(heap.items[i])) << i;
  vrex_deallocated_rev_ordered_set(&heap);
}

// Entry i of fp_lists belongs to the i-th key in set order, whatever order the keys were given in.
TEST(BuiltDatabase, FalsePositiveListsFollowTheirKeys) {
  const std::vector<std::string> keys = {"zz", "b.php", "***", "index.php", "\xe9.php", "a.php", "empty.php"};
  rdb::Rule rule;
  for (const auto &k : keys) {
    std::vector<rdb::Pattern> items;
    // Each text carries its own key, so an entry that ended up under the wrong key is named in the
    // failure. The key "empty.php" gets no items and must still take up its slot, or the later
    // lists would move by one.
    if (k != "empty.php") items = {rdb::text_only("T:" + k), rdb::compiled("second")};
    rule.rule_fp_set.lists.emplace_back(k, items);
  }
  rdb::Rule counted_out = rule;
  counted_out.rule_fp_set.list_count = 0;  // keys and lists stored, but the set counts as absent
  rdb::Database db;
  db.add_rule(rule);
  db.add_rule(counted_out);
  const rdb::Region region = rdb::build_region(db);
  const rule_record *r = vrex::all_rules(region.root());
  const fp_set *set = vrex::rule_fp_set(r);

  // Seven keys give a count of seven, with the empty list included. The count covers the slots of
  // the array, not the lists that have items.
  ASSERT_EQ(vrex::fp_list_count(set), static_cast<std::int32_t>(keys.size()));
  for (const auto &k : keys) {
    // Most keys are looked up as the tail of a longer path, the way a script name would arrive,
    // while "***" is looked up as it stands.
    const std::uint32_t i = find_partial(vrex::fp_scripts(set), k == "***" ? k : "/srv/" + k);
    ASSERT_NE(i, VREX_REV_SET_NONE) << k;
    const rule_record *item = vrex::fp_list(set, i);
    if (k == "empty.php") {
      EXPECT_EQ(item, nullptr);
      continue;
    }
    ASSERT_NE(item, nullptr) << k;
    EXPECT_EQ(str(vrex::pattern_text(vrex::flow_pattern(item))), "T:" + k);
    ASSERT_NE(vrex::next_rule(item), nullptr);
    EXPECT_EQ(str(vrex::pattern_text(vrex::flow_pattern(vrex::next_rule(item)))), "second");
  }

  const fp_set *absent = vrex::rule_fp_set(vrex::next_rule(r));
  EXPECT_EQ(vrex::fp_list_count(absent), 0);
  // The keys of this set can still be found, and the count of 0 alone makes fp_list return NULL
  // for them. A successful key lookup therefore does not mean that there is a list.
  EXPECT_NE(find_partial(vrex::fp_scripts(absent), "/srv/a.php"), VREX_REV_SET_NONE);
  EXPECT_EQ(vrex::fp_list(absent, 0), nullptr);
}

// Owns one restored region and releases it at the end of the scope, also when an assertion leaves
// the test early. Do not copy it: both copies would release the same region. That is why restore
// fills in an object passed by reference.
struct Restored {
  void *region = nullptr;
  brp_region_release_fn release = nullptr;
  ~Restored() {
    if (region == nullptr) return;
    // The release function is set for a mapped region. When it is NULL the region came from
    // brp_restore_dump and belongs to the heap.
    if (release != nullptr)
      release(region);
    else
      std::free(region);
  }
};

// Restores one of the two forms: the dump file at path, or the mapped dump at path + "dump".
void restore(const std::string &path, unsigned form, Restored &out) {
  // Any form other than kDumpFile takes the mapped path. The caller passes the path without the
  // "dump" ending in both cases, since the ending is added here.
  if (form == rdb::kDumpFile) {
    out.region = brp_restore_dump(path.c_str(), vrex::kDumpScrambleKey);
  } else {
    out.region = brp_restore_mmap_dump((path + "dump").c_str(), &out.release);
    EXPECT_NE(out.release, nullptr);
  }
  // A fatal failure ends this helper but not the test that called it. Callers must check
  // HasFatalFailure or the region pointer before they use the result.
  ASSERT_NE(out.region, nullptr) << path << " form " << form;
}

// Follows next_rule from the first record and collects the ids in list order. A NULL start gives
// an empty list. The walk has no limit, so the list must end in NULL.
std::vector<std::uint64_t> rule_ids(const void *first) {
  std::vector<std::uint64_t> ids;
  for (auto *r = static_cast<const rule_record *>(first); r != nullptr; r = vrex::next_rule(r)) ids.push_back(vrex::rule_id(r));
  return ids;
}

// The index and the rules of every stem, written in one form, restored together.
TEST(BuiltScriptRules, IndexAndStemsRestoreInEitherForm) {
  for (unsigned form : {unsigned{rdb::kDumpFile}, unsigned{rdb::kMappedDump}}) {
    vrex::testing::TempDir tmp;
    const std::string dir = rdb::script_rules_dir(tmp.path().string() + "/");
    EXPECT_EQ(dir, tmp.path().string() + "/scriptward.compiled.rules/");
    rdb::ScriptRulesIndex index;
    // The third entry has a key but no stem. It must be stored with a NULL stem, which the lookups
    // below keep apart from a key that is not in the index at all.
    index.entries = {{"/var/www/a.php", "a_rules"}, {"*", "all_rules"}, {"/var/www/nostem.php", std::nullopt}};
    rdb::write_script_rules_index(index, dir, form);
    rdb::Rule r11, r12, r21;
    r11.rule_id = 11;
    r11.flow_letter = 'e';
    r11.flow_match = 2;
    r12.rule_id = 12;
    r12.script_test_kind = 1;
    r12.script_suffix = "a.php";
    r21.rule_id = 21;
    rdb::write_script_rules({r11, r12}, dir, "a_rules", form);
    rdb::write_script_rules({r21}, dir, "all_rules", form);
    rdb::write_script_rules({}, dir, "empty", form);
    for (const char *f : {"autorules.slist", "a_rules.srule", "all_rules.srule", "empty.srule"}) {
      // Exactly one of the two files may exist per name. A leftover of the other form would let
      // the restore below succeed with data this round did not write.
      EXPECT_EQ(std::filesystem::exists(dir + f), form == rdb::kDumpFile) << f;
      EXPECT_EQ(std::filesystem::exists(dir + f + "dump"), form == rdb::kMappedDump) << f;
    }

    Restored idx, a, all, empty;
    restore(dir + "autorules.slist", form, idx);
    restore(dir + "a_rules.srule", form, a);
    restore(dir + "all_rules.srule", form, all);
    restore(dir + "empty.srule", form, empty);
    // Leaves the test if one of the four restores failed, because the lookups below would
    // otherwise run on a NULL region. The destructors release the regions that did load.
    if (HasFatalFailure()) return;

    auto *m = static_cast<map *>(brp_get_pointer_with_number(idx.region, 0));
    ASSERT_NE(m, nullptr);
    const void *v = map_get_(m, "/var/www/a.php");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(str(vrex::script_index_stem(v)), "a_rules");
    v = map_get_(m, "*");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(str(vrex::script_index_stem(v)), "all_rules");
    v = map_get_(m, "/var/www/nostem.php");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vrex::script_index_stem(v), nullptr);
    EXPECT_EQ(map_get_(m, "/var/www/b.php"), nullptr);

    const void *first = brp_get_pointer_with_number(a.region, 0);
    EXPECT_EQ(rule_ids(first), (std::vector<std::uint64_t>{11, 12}));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vrex::flow_letter(static_cast<const rule_record *>(first)), 'e');
    const rule_record *second = vrex::next_rule(static_cast<const rule_record *>(first));
    EXPECT_EQ(str(vrex::script_suffix(second)), "a.php");
    // No length was given for this suffix, so the builder measured it: "a.php" has 5 characters.
    EXPECT_EQ(vrex::script_suffix_length(second), 5u);
    EXPECT_EQ(rule_ids(brp_get_pointer_with_number(all.region, 0)), (std::vector<std::uint64_t>{21}));
    EXPECT_EQ(brp_get_pointer_with_number(empty.region, 0), nullptr);  // a rules file without a root
  }
}

TEST(BuiltDatabase, RootCanBeLeftOutOfSlotZero) {
  vrex::testing::TempDir tmp;
  const std::string dir = tmp.path().string() + "/";
  rdb::Database db = full_database();
  // Everything is written as usual except for the pointer in slot 0. The files therefore restore
  // without an error, and the NULL from slot 0 is the one sign that there is no root, so a reader
  // has to test for it.
  db.root_in_slot0 = false;
  rdb::install_database(db, dir);
  rdb::ScriptRulesIndex index;
  index.entries = {{"*", "x"}};
  index.root_in_slot0 = false;
  rdb::write_script_rules_index(index, dir);
  for (const std::string &path : {dir + ".rules", dir + "autorules.slist"}) {
    for (unsigned form : {unsigned{rdb::kDumpFile}, unsigned{rdb::kMappedDump}}) {
      Restored r;
      restore(path, form, r);
      // The assertion inside restore only records its failure and returns here. Without this test
      // a failed restore would go on to read slot 0 of a NULL region.
      if (r.region != nullptr) {
        EXPECT_EQ(brp_get_pointer_with_number(r.region, 0), nullptr) << path << " " << form;
      }
    }
  }
}

TEST(BuiltDatabase, DescriptionsThatCannotBeStoredAreRefused) {
  // Each case puts a single fault into an otherwise empty database, so an exception can have no
  // other cause. The chain case links rule index 0 while the database has no rules, which makes
  // even the lowest index out of range.
  const std::vector<std::pair<const char *, std::function<void(rdb::Database &)>>> cases = {
      {"pattern that does not compile",
       [](rdb::Database &db) {
         rdb::Rule r;
         r.flow_pattern = rdb::compiled("(a");
         db.add_rule(r);
       }},
      {"chain linking a missing rule", [](rdb::Database &db) { db.chains.push_back({1, "c", 0, {0}}); }},
      {"false-positive key given twice",
       [](rdb::Database &db) { db.global_fp_set.lists = {{"a.php", {}}, {"a.php", {}}}; }},
      {"text with a NUL byte", [](rdb::Database &db) { db.target_set = {std::string("a\0b", 3)}; }},
  };
  for (const auto &[what, make] : cases) {
    rdb::Database db;
    make(db);
    // The refusal has to come while the region is being built, before any file is written, and as
    // std::invalid_argument; another exception type fails the test as well.
    EXPECT_THROW(rdb::build_region(db), std::invalid_argument) << what;
  }
}

}  // namespace
