// Value lists, the parameter table, function letters, the parameter check and the printers.
#include <gtest/gtest.h>

#include <pcre.h>
#include <unistd.h>
#include <vrex/vrex.h>

#include <array>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "context/params.h"
#include "db/model.h"
#include "shared-storage/map.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace {

using vrex::testing::read_file;
using vrex::testing::TempDir;

// ---- value lists ------------------------------------------------------------------------------

TEST(ValueList, CopiesAreCutToTheCappedLimit) {
  // Longer than the 1024-byte cap, so the rows that use it show the cut made by the list itself
  // and not by the caller's limit.
  const std::string long_text(1500, 'q');
  const struct {
    const char *value;
    int limit;
    std::string stored;
    // The limit as the node records it, after capping: a request for 2000 is stored as 1024 even
    // when the text has just 6 bytes, while 0 stays 0 and yields an empty string. A null value is
    // stored as an empty string too, with its limit kept.
    int limit_field;
  } cases[] = {
      {"abcdef", 3, "abc", 3},
      {"abcdef", 2000, "abcdef", 1024},
      {long_text.c_str(), 5000, std::string(1024, 'q'), 1024},
      {long_text.c_str(), 1024, std::string(1024, 'q'), 1024},
      {"abc", 0, "", 0},
      {nullptr, 5, "", 5},
  };
  for (const auto &c : cases) {
    value_list list{};
    ASSERT_EQ(vrex_add_func_param(&list, c.value, c.limit), 0);
    ASSERT_NE(list.head, nullptr);
    EXPECT_EQ(std::string(list.head->value), c.stored) << "limit " << c.limit;
    EXPECT_EQ(list.head->limit, c.limit_field) << "limit " << c.limit;
    EXPECT_NE(list.head->value, c.value) << "a copy";
    vrex_free_func_params(&list);
  }
}

// The three add functions share one list and differ in the name: the first keeps the name it is
// given, the second drops it, and the third takes none. Indices count from 1 in order of adding.
TEST(ValueList, IndicesLinksNamesAndReuse) {
  value_list list{};
  EXPECT_EQ(vrex_add_func_param_value_add(&list, "one", "arg", 10), 0);
  EXPECT_EQ(vrex_add_func_param_value(&list, "two", "ignored", 10), 0);
  EXPECT_EQ(vrex_add_func_param(&list, "three", 10), 0);
  ASSERT_EQ(list.count, 3);
  const value_node *n1 = list.head;
  ASSERT_NE(n1, nullptr);
  ASSERT_NE(n1->next, nullptr);
  const value_node *n2 = n1->next, *n3 = n2->next;
  ASSERT_NE(n3, nullptr);
  EXPECT_EQ(n3->next, nullptr);
  EXPECT_EQ(list.tail, n3);
  EXPECT_EQ(n1->index, 1);
  EXPECT_EQ(n2->index, 2);
  EXPECT_EQ(n3->index, 3);
  EXPECT_STREQ(n1->value, "one");
  EXPECT_STREQ(n3->value, "three");
  ASSERT_NE(n1->name, nullptr);
  EXPECT_STREQ(n1->name, "arg");
  EXPECT_EQ(n2->name, nullptr);
  EXPECT_EQ(n3->name, nullptr);

  list.failed = 1;  // never reset by the list functions
  vrex_free_func_params(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.failed, 1);
  vrex_free_func_params(&list);  // empty: untouched

  // A freed list can be filled again without being set up anew; numbering restarts at 1, and the
  // single node is both head and tail.
  ASSERT_EQ(vrex_add_func_param(&list, "again", 10), 0);
  EXPECT_EQ(list.head->index, 1);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.head, list.tail);
  vrex_free_func_params(&list);
}

// ---- parameter table --------------------------------------------------------------------------

int add(const std::string &s) { return vrex_add_func_param_new(s.c_str(), s.size()); }

// Expects an empty table on entry, because the first add must land in slot 0 and get label A.
// Slots count from 0 here, unlike the list indices above.
TEST(ParamTable, TenSlotsWithLabels) {
  const char *const labels = "ABCDEFGHIJ";
  for (int i = 0; i < 10; ++i) {
    const std::string v = "v" + std::to_string(i);
    // The three adds are the same; use each.
    const int rc = i % 3 == 0   ? vrex_add_func_param_new(v.c_str(), v.size())
                   : i % 3 == 1 ? vrex_add_func_param_value_new(v.c_str(), v.size())
                                : vrex_add_func_param_value_add_new(v.c_str(), v.size());
    ASSERT_EQ(rc, 0) << i;
  }
  // A full table refuses the value with -1 and leaves the count at 10.
  EXPECT_EQ(add("eleventh"), -1);
  EXPECT_EQ(vrex_get_params_new_numb(), 10);
  EXPECT_EQ(vrex::param_count(), 10);
  for (int i = 0; i < 10; ++i) {
    // The raw text is the prefix, one label letter, an equals sign and the value, so slot 3 reads
    // PHPFP_D=v3. The part before the value is 6 + 1 + 1 = 8 bytes, which is why the value pointer
    // is the raw pointer plus 8.
    const std::string raw = std::string("PHPFP_") + labels[i] + "=v" + std::to_string(i);
    ASSERT_NE(vrex_get_params_new_raw(i), nullptr);
    EXPECT_EQ(std::string(vrex_get_params_new_raw(i)), raw);
    EXPECT_EQ(std::string(vrex::param_raw(i)), raw);
    EXPECT_EQ(vrex::param_value(i), vrex::param_raw(i) + 8);
    EXPECT_EQ(vrex::param_length(i), 2);
  }
  EXPECT_EQ(vrex_get_params_new_raw(10), nullptr);
  EXPECT_EQ(vrex_get_params_new_raw(-1), nullptr);
  EXPECT_EQ(vrex::param_value(10), nullptr);
}

// Up to 1024 bytes, the stored text and the recorded length agree. Beyond that, 1024 bytes are
// stored but the length is recorded as 1023, so a 1025-byte value has a raw string of 8 + 1024 =
// 1032 bytes and a reported length of 1023.
TEST(ParamTable, LengthRule) {
  const struct {
    std::size_t size;
    int recorded;
    std::size_t raw_value_bytes;
  } cases[] = {{0, 0, 0}, {5, 5, 5}, {1023, 1023, 1023}, {1024, 1024, 1024}, {1025, 1023, 1024},
               {1500, 1023, 1024}};
  for (const auto &c : cases) {
    vrex_free_func_params_new();
    std::string text(c.size, 'x');
    // A distinct last byte shows where the cut falls: at 1024 bytes the E is still stored, at 1025
    // it is gone.
    if (c.size > 0) text.back() = 'E';
    ASSERT_EQ(add(text), 0);
    int cursor = 0, len = -1;
    const char *v = vrex_get_params_new(&cursor, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(len, c.recorded) << c.size;
    EXPECT_EQ(std::strlen(vrex_get_params_new_raw(0)), 8 + c.raw_value_bytes) << c.size;
    EXPECT_EQ(std::string(v), text.substr(0, c.raw_value_bytes)) << c.size;
  }
}

// Both values go into slot 0, since clearing resets the count. The second must be terminated after
// its own two bytes, or the slot would read xycdefgh.
TEST(ParamTable, ShorterValueOverwritesAnEarlierLongerOne) {
  ASSERT_EQ(add("abcdefgh"), 0);
  vrex_free_func_params_new();
  EXPECT_EQ(vrex_get_params_new_numb(), 0);
  ASSERT_EQ(add("xy"), 0);
  EXPECT_STREQ(vrex_get_params_new_raw(0), "PHPFP_A=xy");
  int cursor = 0, len = 0;
  EXPECT_STREQ(vrex_get_params_new(&cursor, &len), "xy");
  EXPECT_EQ(len, 2);
}

// The cursor holds the number of the next slot. Three reads take it from 0 to 3; the fourth
// returns null, sets it to -1 and zeroes the length. A caller that wants to walk the table again
// must set the cursor back to 0.
TEST(ParamTable, Iterators) {
  ASSERT_EQ(add("/tmp/x"), 0);
  ASSERT_EQ(add("r"), 0);
  ASSERT_EQ(add("third value"), 0);
  const std::vector<std::pair<std::string, int>> expected = {{"/tmp/x", 6}, {"r", 1}, {"third value", 11}};
  int cursor = 0, len = 0;
  for (const auto &e : expected) {
    const char *v = vrex_get_params_new(&cursor, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), e.first);
    EXPECT_EQ(len, e.second);
  }
  EXPECT_EQ(cursor, 3);
  EXPECT_EQ(vrex_get_params_new(&cursor, &len), nullptr);
  EXPECT_EQ(cursor, -1);
  EXPECT_EQ(len, 0);
  // A non-zero start value proves that the length is written on this path as well, not left over
  // from the call before.
  len = 7;
  EXPECT_EQ(vrex_get_params_new(&cursor, &len), nullptr) << "a negative cursor is past the end";
  EXPECT_EQ(len, 0);

  // The index variant reads the slot it is given and leaves the index alone on success, but an
  // index at the count is turned into -1 just as the cursor is.
  int index = 1;
  const char *v = vrex_get_params_index_new(&index, &len);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "r");
  EXPECT_EQ(index, 1) << "not advanced";
  EXPECT_EQ(len, 1);
  index = 3;
  EXPECT_EQ(vrex_get_params_index_new(&index, &len), nullptr);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(len, 0);

  EXPECT_STREQ(vrex_get_params_new_raw(0), "PHPFP_A=/tmp/x");
  // Cleared slots keep their bytes but are no longer reachable.
  vrex_free_func_params_new();
  // The cursor is put back to 0 so that the null result comes from the empty table and not from a
  // negative cursor.
  cursor = 0;
  EXPECT_EQ(vrex_get_params_new(&cursor, &len), nullptr);
  EXPECT_EQ(vrex_get_params_new_raw(0), nullptr);
  // Unlike the two calls above, this accessor does not go by the current count, so it still sees
  // the old bytes.
  EXPECT_STREQ(vrex::param_value(0), "/tmp/x");
}

// ---- printers ---------------------------------------------------------------------------------

const std::string kStamp = R"(\[\d+\.\d{3}\] )";  // seconds and zero-padded milliseconds

TEST(ParamPrinters, OneLinePerCall) {
  TempDir dir;
  const std::string base = dir.file("log");
  // The printers append a dot and the process id to the path they are given.
  const std::string file = base + "." + std::to_string(getpid());

  value_list list{};
  vrex_add_func_param(&list, "/etc/passwd", 100);
  vrex_add_func_param(&list, "%s%n", 100);  // printed as text, never as a format
  vrex_print_params(&list, "file_get_contents", base.c_str());
  // A null path or a null list writes nothing; the whole-file match below would fail on an extra
  // line.
  vrex_print_params(&list, "f", nullptr);
  vrex_print_params(nullptr, "f", base.c_str());
  vrex_free_func_params(&list);

  vrex_print_params_new("fopen", base.c_str());  // empty table: nothing
  add("/tmp/a");
  add("r");
  vrex_print_params_new("fopen", base.c_str());
  vrex_print_params_new("fopen", nullptr);

  // The match covers the entire file: exactly two lines, one per call that had both values and a
  // path. Each value is followed by a comma, the last one included.
  const std::string text = read_file(file);
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "FUNC PARAMS file_get_contents:/etc/passwd,%s%n,\n" +
                                                kStamp + "FUNC PARAMS fopen:/tmp/a,r,\n")))
      << text;
}

// ---- model-dependent functions ----------------------------------------------------------------

// A rules model laid by hand: a zeroed root with heap maps in its map slots and a list of
// parameter patterns compiled at run time.
class HandModel : public ::testing::Test {
 protected:
  // The zero fill makes both maps empty and the pattern list null, so the map functions can be
  // used with no further set-up. The array has no defined contents before this.
  void SetUp() override { root_.fill(0); }
  // The current model points into root_, so it is cleared before the maps and compiled patterns it
  // refers to are released. The code and study pointers are read back from the records, which hold
  // the sole copies.
  void TearDown() override {
    vrex::clear_current_model();
    map_deinit_(letters());
    map_deinit_(domains());
    for (auto &p : patterns_) {
      pcre_free(vrex::param_code(reinterpret_cast<const param_pattern *>(p->data())));
      // Null when study was switched off or when pcre_study found nothing useful to record.
      pcre_extra *extra = vrex::param_extra(reinterpret_cast<const param_pattern *>(p->data()));
      if (extra != nullptr) pcre_free_study(extra);
    }
  }
  rules_root *root() { return reinterpret_cast<rules_root *>(root_.data()); }
  map *letters() { return vrex::function_letters(root()); }
  map *domains() { return vrex::domain_names(root()); }
  void make_current() { vrex::set_current_model(root()); }

  // The entry is three bytes, a letter, a separator and a flag digit, stored without the
  // terminator of the literal.
  void add_letter(const char *function, const char entry[3]) {
    ASSERT_EQ(map_set_(letters(), function, entry, 3), 0);
  }
  void add_domain(const char *domain) {
    const std::uint64_t one = 1;
    ASSERT_EQ(map_set_(domains(), domain, &one, 8), 0);
  }
  // Appends a parameter pattern; code_size 0 stores the compiled code but marks it absent.
  void add_pattern(const char *regex, int log_mode, bool study = true, int code_size = -1) {
    const char *err = nullptr;
    int erroff = 0;
    pcre *code = pcre_compile(regex, 0, &err, &erroff, nullptr);
    ASSERT_NE(code, nullptr) << regex << ": " << err;
    // A null result from pcre_study is not an error in itself; the record then simply has no study
    // data.
    pcre_extra *extra = study ? pcre_study(code, 0, &err) : nullptr;
    // Each record has its own heap block because the root and the previous record link to it by
    // address. Held directly in the vector, records would move when it grows and break the links.
    auto rec = std::make_unique<std::array<unsigned char, vrex::kParamPatternSize>>();
    rec->fill(0);
    unsigned char *p = rec->data();
    size_t size = 0;
    pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size);
    vrex::store_ptr(p, vrex::param_pattern_off::param_code, code);
    vrex::store_ptr(p, vrex::param_pattern_off::param_extra, extra);
    vrex::store<std::int32_t>(p, vrex::param_pattern_off::param_code_size,
                              code_size < 0 ? static_cast<std::int32_t>(size) : code_size);
    vrex::store<std::int32_t>(p, vrex::param_pattern_off::param_log_mode, log_mode);
    // The first record hangs from the root and later ones from the record before, so the list runs
    // in order of adding. The link must be made before the push_back below, while back() is still
    // the previous record.
    if (patterns_.empty())
      vrex::store_ptr(root_.data(), vrex::rules_root_off::param_patterns, p);
    else
      vrex::store_ptr(patterns_.back()->data(), vrex::param_pattern_off::next_param_pattern, p);
    patterns_.push_back(std::move(rec));
  }

  std::array<unsigned char, vrex::kRulesRootSize> root_;
  std::vector<std::unique_ptr<std::array<unsigned char, vrex::kParamPatternSize>>> patterns_;
};

// The code byte after one check of the current table.
char checked(char code, int flags) {
  // The code is passed by address and rewritten in place: a match turns the lower-case letter into
  // upper case, f into F.
  vrex_param_check(&code, nullptr, flags);
  return code;
}

// Clears the table first, so the values fill slots from 0 and an empty list leaves no parameters
// at all.
void set_params(const std::vector<std::string> &values) {
  vrex_free_func_params_new();
  for (const auto &v : values) ASSERT_EQ(add(v), 0);
}

using FunctionLetters = HandModel;

TEST_F(FunctionLetters, HookedFunctionsAndFlags) {
  char out[3] = {};
  EXPECT_EQ(vrex_is_function_hooked("mail", out), nullptr) << "no model loaded";
  add_letter("mail", "m|6");
  add_letter("fopen", "f.0");
  make_current();

  // A hit copies the three-byte entry into the caller's buffer and returns that buffer. No
  // terminator is added, hence the explicit length in the next check.
  ASSERT_EQ(vrex_is_function_hooked("mail", out), out);
  EXPECT_EQ(std::string(out, 3), "m|6");
  // The flags are the third byte read as a digit: m|6 gives 6, and ab9 further down gives 9
  // whatever the first two bytes are.
  EXPECT_EQ(vrex_get_params_flags(out), 6);
  EXPECT_EQ(vrex::load_ptr<void>(letters(), vrex::kMapOffLastLookup), nullptr) << "a stored map is not written";

  ASSERT_EQ(vrex_is_function_hooked("fopen", out), out);
  EXPECT_EQ(vrex_get_params_flags(out), 0);
  EXPECT_EQ(vrex_is_function_hooked("exec", out), nullptr);
  EXPECT_EQ(vrex_get_params_flags("ab9"), 9);
}

using ParamCheck = HandModel;

TEST_F(ParamCheck, DomainCheck) {
  add_domain("abcd");
  add_domain("evil.example");
  make_current();
  const struct {
    std::vector<std::string> params;
    int flags;
    char expected;
  } cases[] = {
      {{"xy://abcd/e"}, 2, 'F'},
      {{"http://www.evil.example:8080/x"}, 2, 'F'},
      {{"r", "ab://nothing/listed", "abcd/x"}, 2, 'F'},
      {{"abcd"}, 2, 'f'},  // 4 bytes: not looked up
      {{"xy://abcd/e"}, 4, 'f'},  // domain bit not set
      {{"xy://abcd/e"}, 1, 'f'},
      {{"xy://abcd/e"}, 0, 'f'},
      {{"xy://other/e"}, 2, 'f'},
      {{}, 2, 'f'},
  };
  for (const auto &c : cases) {
    set_params(c.params);
    EXPECT_EQ(checked('f', c.flags), c.expected)
        << "flags " << c.flags << " first " << (c.params.empty() ? "-" : c.params[0]);
  }
  // The same parameter matched above, but a code byte of | has no upper case and comes back as it
  // was.
  set_params({"xy://abcd/e"});
  EXPECT_EQ(checked('|', 2), '|');
  // A slot beyond param_count is never looked at.
  set_params({"nothing", "xy://abcd/e"});
  // Clearing leaves the listed URL's bytes in slot 1, and one add brings the count to 1. The
  // unchanged f shows that the check stops at the count.
  vrex_free_func_params_new();
  add("nothing");
  EXPECT_EQ(checked('f', 2), 'f');
}

TEST_F(ParamCheck, DomainCheckNeedsAModel) {
  set_params({"xy://abcd/e"});
  EXPECT_EQ(checked('f', 6), 'f');
}

// Bit 4 turns on the pattern check. With 1500 bytes the recorded length is 1023, so x{1023}$
// matches; with 1024 bytes the length is 1024, one x remains before the end and the pattern fails.
TEST_F(ParamCheck, PatternCheck) {
  add_pattern("never", 0, true, 0);  // marked absent: skipped even though it would match
  add_pattern("/etc", 0);
  add_pattern("x{1023}$", 0, false);  // the recorded length of a 1500-byte value is 1023
  add_pattern("a", 0);
  make_current();
  const struct {
    std::vector<std::string> params;
    int flags;
    char expected;
  } cases[] = {
      {{"/etc/passwd"}, 4, 'E'},
      {{"r", "/etc/hosts"}, 4, 'E'},
      {{"x/etc/passwd"}, 4, 'e'},  // anchored at the start
      {{std::string(1500, 'x')}, 4, 'E'},
      {{std::string(1024, 'x')}, 4, 'e'},
      {{"a"}, 4, 'e'},   // shorter than 2 bytes: skipped
      {{"ab"}, 4, 'E'},
      {{"never"}, 4, 'e'},
      {{"/etc/passwd"}, 2, 'e'},
      {{"/etc/passwd"}, 0, 'e'},
  };
  for (const auto &c : cases) {
    set_params(c.params);
    EXPECT_EQ(checked('e', c.flags), c.expected)
        << "flags " << c.flags << " first " << c.params[0].substr(0, 20);
  }
  EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0) << "no pattern with log mode 1 matched";
}

// Flags 6 set both bits, and patterns are tried before domains. The log mode comes from the
// pattern that matched: 0 for quiet, 1 for loud.
TEST_F(ParamCheck, LogModeAndPatternMatchEndsTheCheck) {
  add_pattern("quiet", 0);
  add_pattern("loud", 1);
  add_domain("quietly-listed");
  make_current();

  set_params({"quietly-listed"});
  EXPECT_EQ(checked('q', 6), 'Q');
  EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);

  set_params({"loud and clear"});
  EXPECT_EQ(checked('l', 4), 'L');
  EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);

  // The log mode stays set between checks, so without this reset the last expectation would see
  // the 1 left by the loud pattern.
  vrex_reset_logger_rce();
  set_params({"nothing://quietly-listed"});
  EXPECT_EQ(checked('n', 6), 'N') << "no pattern matches: the domain check runs";
  EXPECT_EQ(vrex::load_ptr<void>(domains(), vrex::kMapOffLastLookup), nullptr) << "a stored map is not written";
  EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
}

// ---- over an installed database ---------------------------------------------------------------

// The same functions over a database written by the builder, installed and loaded as a host
// would: stored compiled patterns with their study data, stored maps with the stored hash.
TEST(InstalledModel, HookedFunctionsAndParamCheck) {
  TempDir dir;
  vrex::testing::DataDirOverride data(dir.path());
  vrex::rulesdb::Database db;
  db.hook("file_get_contents", 'g', '6');
  db.hook("sh\xc3\xa9ll", 'x', '4');  // a key byte >= 0x80 hashes as a signed char
  vrex::rulesdb::ParamPattern quiet;
  quiet.regex = "php://filter";
  vrex::rulesdb::ParamPattern loud;
  // The inline option makes the match caseless, which is what lets /ETC/Shadow hit in the table
  // below.
  loud.regex = "(?i)/etc/(passwd|shadow)";
  loud.param_log_mode = 1;
  db.param_patterns = {quiet, loud};
  db.domain_names = {"evil.example", "abcd"};
  vrex::rulesdb::install_database(db, dir.path().string() + "/");
  // Loads the files just installed, so it has to follow install_database and needs the directory
  // override to be in place.
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);

  char out[3] = {};
  ASSERT_EQ(vrex_is_function_hooked("file_get_contents", out), out);
  EXPECT_EQ(out[0], 'g');
  EXPECT_EQ(vrex_get_params_flags(out), 6);
  ASSERT_EQ(vrex_is_function_hooked("sh\xc3\xa9ll", out), out);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(vrex_get_params_flags(out), 4);
  EXPECT_EQ(vrex_is_function_hooked("fopen", out), nullptr);

  const struct {
    std::vector<std::string> params;
    int flags;
    char expected;
    int logger;
  } cases[] = {
      {{"php://filter/read=convert.base64-encode/resource=x"}, 4, 'G', 0},
      {{"r", "/ETC/Shadow"}, 4, 'G', 1},
      {{"./etc/passwd"}, 4, 'g', 0},
      {{"https://www.evil.example/x"}, 2, 'G', 0},
      {{"https://www.evil.example/x"}, 4, 'g', 0},
      {{"https://good.example/x", "xy://abcd/e"}, 6, 'G', 0},
      {{"https://good.example/x"}, 6, 'g', 0},
  };
  for (const auto &c : cases) {
    // Keeps each row's logger value independent of the row before, as the second row sets it to 1.
    vrex_reset_logger_rce();
    set_params(c.params);
    EXPECT_EQ(checked('g', c.flags), c.expected) << c.params.back() << " flags " << c.flags;
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), c.logger) << c.params.back();
  }

  vrex_free_global_copy();
  EXPECT_EQ(vrex_is_function_hooked("file_get_contents", out), nullptr);
  // These values would match both a pattern and a domain while the database was loaded, so the
  // unchanged g can be put down to the freed model alone.
  set_params({"php://filter/x", "xy://abcd/e"});
  EXPECT_EQ(checked('g', 6), 'g') << "nothing loaded";
}

}  // namespace
