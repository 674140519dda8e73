// Second-generation databases damaged where a library trusts the file: the head of a stored
// Hyperscan image names where its bytecode lies; the head of a stored compiled pattern states its
// size and where its code starts, and may carry a character-table address. All would be followed
// unchecked.
#include <gtest/gtest.h>

#include <pcre.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <vrex/vrex.h>

#include "engine/pd_check.h"
#include "db/pd_database.h"
#include "compiler/pd_builder.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace {

using vrex::testing::PdConfirm;
using vrex::testing::PdDatabase;
using vrex::testing::PdFile;
using vrex::testing::PdFunction;
using vrex::testing::PdHsDatabase;

// Offset inside the runtime's in-place database head of the bytecode's offset from the head's start.
constexpr std::uint64_t kImageBytecode = 36;

// One function whose flow scan hits "e|" and sets bit 5, which its one rule requires; three images
// (flow, parameters, exclude).
PdDatabase scanning_database() {
  PdDatabase db;
  db.first_confirmed_id = 1000;
  db.chains = {{0, 1}};
  db.exclude = PdHsDatabase{{{"/tmp/", 3, 0}}};
  PdFunction f;
  f.name = "fopen";
  f.letter = 'f';
  f.flags = 0x4 | 0x8;
  f.flow = PdHsDatabase{{{"e\\|", 5, 0}}};
  f.parameters = PdHsDatabase{{{"passwd", 6, 0}}};
  f.rules = {{5000, 0, 0, 0, "pd rule", {5}}};
  db.functions = {f};
  return db;
}

class ReviewSecondGen : public ::testing::Test {
 protected:
  void SetUp() override { vrex::pd_use_default_database_paths(); }
  void TearDown() override { vrex_pd_database_deinit(); }

  // Chain identifier of the first table function's check over "e|".
  std::int32_t check_first_function(const PdFile &file) {
    check_result r;
    std::memset(&r, 0, sizeof r);
    const auto *f = reinterpret_cast<const pd_function *>(vrex::pd_at(file.layout.functions.at(0)));
    vrex_pd_database_check(&r, f, "e|", 2, 0, 0, 0);
    return r.chain_id;
  }

  vrex::testing::TempDir dir_;
  vrex::testing::DataDirOverride data_{dir_.path()};
};

TEST_F(ReviewSecondGen, ImageWhoseBytecodeLiesOutsideItIsRefused) {
  const PdFile built = vrex::testing::build_pd_database(scanning_database());
  const auto &images = built.layout.images;
  ASSERT_EQ(images.size(), 3u);
  const std::uint64_t image_size = built.bytes.size() - images.back();

  // Each damage names an image; "listed" keeps it in the database table (the scratch allocation
  // reads it), "unlisted" replaces its table entry by another image's (only a scan reads it).
  enum class Table { kListed, kUnlisted };
  const struct {
    const char *name;
    std::uint64_t bytecode;  // 0 keeps the image's own
    Table table;
  } cases[] = {
      {"intact", 0, Table::kListed},
      {"bytecode far past the file", 0x40000000, Table::kListed},
      {"bytecode far past the file, unlisted", 0x40000000, Table::kUnlisted},
      {"bytecode just past the image", (image_size + 15) / 16 * 16, Table::kListed},
      {"bytecode past the image, unlisted", (image_size + 15) / 16 * 16, Table::kUnlisted},
  };
  for (const auto &c : cases) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + ", image " + std::to_string(i));
      std::string bytes = built.bytes;
      if (c.bytecode != 0) vrex::store<std::uint32_t>(bytes.data(), images[i] + kImageBytecode, c.bytecode);
      if (c.table == Table::kUnlisted)
        vrex::store<std::uint64_t>(bytes.data(), built.layout.database_table + 8 * i,
                                   images[(i + 1) % images.size()]);
      dir_.write(".rules.v2", bytes);
      const bool intact = c.bytecode == 0;
      ASSERT_EQ(vrex_pd_database_init(), intact ? 1 : 0);
      if (intact) {
        EXPECT_NE(vrex::pd_scratch(), nullptr);
        EXPECT_EQ(check_first_function(built), 5000);
      } else {
        EXPECT_EQ(vrex::pd_map(), nullptr);
        EXPECT_EQ(vrex::pd_fd(), -1);
      }
      vrex_pd_database_deinit();
    }
  }
}

// Offset of the character-table address inside a compiled pattern: found as the place where a
// pattern compiled with tables of its own holds their address.
std::size_t pattern_tables_field(const char *expression) {
  const unsigned char *tables = pcre_maketables();
  const char *error = nullptr;
  int error_offset = 0;
  pcre *re = pcre_compile(expression, 0, &error, &error_offset, tables);
  std::size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  std::size_t found = 0;
  for (std::size_t at = 0; at + sizeof tables <= size; ++at) {
    const unsigned char *stored = nullptr;
    std::memcpy(&stored, reinterpret_cast<const unsigned char *>(re) + at, sizeof stored);
    if (stored == tables) {
      found = at;
      break;
    }
  }
  pcre_free(re);
  pcre_free(const_cast<unsigned char *>(tables));
  return found;
}

TEST_F(ReviewSecondGen, StoredPatternsRunWithTheBuiltInCharacterTables) {
  // A confirmation whose match needs the character tables (caseless, word characters).
  const char *expression = "(?i)\\w+\\|";
  const std::size_t tables_field = pattern_tables_field(expression);
  ASSERT_NE(tables_field, 0u);
  for (const bool extra : {false, true}) {
    for (const bool foreign_tables : {false, true}) {
      SCOPED_TRACE(std::string(extra ? "extra block" : "no extra block") +
                   (foreign_tables ? ", tables address from the writing process" : ""));
      PdDatabase db;
      db.first_confirmed_id = 100;
      PdConfirm confirm{3, expression, 0, {}};
      if (extra) confirm.match_limit = 100000;
      db.confirms = {confirm};
      PdFunction f;
      f.name = "f";
      f.flags = 0x4;
      f.flow = PdHsDatabase{{{"\\|", 100, 0}}};
      db.functions = {f};
      PdFile file = vrex::testing::build_pd_database(db);
      if (foreign_tables)
        vrex::store<std::uint64_t>(file.bytes.data(), file.layout.confirms[0] + vrex::kPdConfirmPattern + tables_field,
                                   0x10);
      dir_.write(".rules.v2", file.bytes);
      ASSERT_EQ(vrex_pd_database_init(), 1);
      const auto *record = reinterpret_cast<const pd_function *>(vrex::pd_at(file.layout.functions[0]));
      for (const char *flow : {"Ee|", "-e|"}) {
        std::uint64_t word0 = 0;
        EXPECT_EQ(vrex::match_rules(record, flow, std::strlen(flow), 0, 0, &word0), nullptr);
        EXPECT_EQ(word0, flow[0] == 'E' ? 0x4u | 0x8u : 0x4u) << flow;
      }
      vrex_pd_database_deinit();
    }
  }
}

// Offset of a 16-bit field in the head of a compiled pattern, found as the place where a value
// written into a copy of the pattern comes back from pcre_fullinfo(what).
std::size_t pattern_u16_field(const std::string &pattern, int what) {
  for (std::size_t at = 16; at + 2 <= pattern.size(); at += 2) {
    std::string copy = pattern;
    vrex::store<std::uint16_t>(copy.data(), at, 0x1234);
    int value = 0;
    if (pcre_fullinfo(reinterpret_cast<const pcre *>(copy.data()), nullptr, what, &value) == 0 && value == 0x1234)
      return at;
  }
  return 0;
}

TEST_F(ReviewSecondGen, PatternWhoseHeadReachesPastItIsNotHandedOut) {
  PdDatabase db;
  db.first_confirmed_id = 100;
  db.confirms = {PdConfirm{3, "e\\|", 0, {}}};
  PdFunction f;
  f.name = "f";
  f.flags = 0x4;
  f.flow = PdHsDatabase{{{"\\|", 100, 0}}};
  db.functions = {f};
  const PdFile built = vrex::testing::build_pd_database(db);
  const std::uint64_t pattern = built.layout.confirms[0] + vrex::kPdConfirmPattern;
  std::size_t size = 0;
  ASSERT_EQ(pcre_fullinfo(reinterpret_cast<const pcre *>(built.bytes.data() + pattern), nullptr, PCRE_INFO_SIZE,
                          &size),
            0);
  const std::string compiled = built.bytes.substr(pattern, size);
  const std::size_t name_count = pattern_u16_field(compiled, PCRE_INFO_NAMECOUNT);
  const std::size_t name_entry_size = pattern_u16_field(compiled, PCRE_INFO_NAMEENTRYSIZE);
  ASSERT_NE(name_count, 0u);
  ASSERT_NE(name_entry_size, 0u);
  const unsigned char *names = nullptr;
  ASSERT_EQ(pcre_fullinfo(reinterpret_cast<const pcre *>(compiled.data()), nullptr, PCRE_INFO_NAMETABLE, &names), 0);
  const auto head = static_cast<std::uint32_t>(names - reinterpret_cast<const unsigned char *>(compiled.data()));

  const struct {
    const char *name;
    std::function<void(std::string &)> damage;
  } cases[] = {
      {"intact", [](std::string &) {}},
      // The library reads its whole head whatever the size says.
      {"size of the magic number and mode flags only",
       [pattern](std::string &b) { vrex::store<std::uint32_t>(b.data(), pattern + 4, 16); }},
      {"size one byte short of the head",
       [pattern, head](std::string &b) { vrex::store<std::uint32_t>(b.data(), pattern + 4, head - 1); }},
      // The code starts after the name table: count x entry size bytes past the head.
      {"name table far past the pattern",
       [pattern, name_count, name_entry_size](std::string &b) {
         vrex::store<std::uint16_t>(b.data(), pattern + name_count, 0xFFFF);
         vrex::store<std::uint16_t>(b.data(), pattern + name_entry_size, 0xFFFF);
       }},
      {"name table ending at the pattern's end",
       [pattern, name_count, name_entry_size, size](std::string &b) {
         vrex::store<std::uint16_t>(b.data(), pattern + name_count, 1);
         vrex::store<std::uint16_t>(b.data(), pattern + name_entry_size, static_cast<std::uint16_t>(size));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = built.bytes;
    c.damage(bytes);
    dir_.write(".rules.v2", bytes);
    ASSERT_EQ(vrex_pd_database_init(), 1);
    const bool intact = std::string(c.name) == "intact";
    EXPECT_EQ(vrex::pd_confirm_for(100) != nullptr, intact);
    if (intact) {
      std::uint64_t word0 = 0;
      const auto *record = reinterpret_cast<const pd_function *>(vrex::pd_at(built.layout.functions[0]));
      EXPECT_EQ(vrex::match_rules(record, "e|", 2, 0, 0, &word0), nullptr);
      EXPECT_EQ(word0, 0x4u | 0x8u);
    }
    vrex_pd_database_deinit();
  }
}

TEST_F(ReviewSecondGen, PatternHeadAtTheFileEndIsNotReadPastIt) {
  PdDatabase db;
  db.first_confirmed_id = 100;
  db.confirms = {PdConfirm{3, "e\\|", 0, {}}};
  PdFunction f;
  f.name = "f";
  f.flags = 0x4;
  f.flow = PdHsDatabase{{{"\\|", 100, 0}}};
  db.functions = {f};
  const PdFile built = vrex::testing::build_pd_database(db);
  // The confirmation moved to the end of the file, whose length is made a whole number of pages:
  // its record and the first 16 bytes of its pattern (magic number to mode flags, size 16).
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::string bytes = built.bytes;
  const std::string head = bytes.substr(built.layout.confirms[0], vrex::kPdConfirmPattern + 16);
  bytes.resize((bytes.size() + head.size() + page - 1) / page * page - head.size(), '\0');
  const std::uint64_t moved = bytes.size();
  bytes += head;
  vrex::store<std::uint32_t>(bytes.data(), moved + vrex::kPdConfirmPattern + 4, 16);
  vrex::store<std::uint64_t>(bytes.data(), built.layout.confirm_table, moved);
  dir_.write(".rules.v2", bytes);

  // A page that faults when read, right after the place the file is then mapped at: the room for
  // the file is reserved with it and given back just before the file is mapped.
  auto *room = static_cast<unsigned char *>(
      mmap(nullptr, bytes.size() + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(room, MAP_FAILED);
  unsigned char *guard = room + bytes.size();
  munmap(room, bytes.size());
  ASSERT_EQ(vrex_pd_database_init(), 1);
  if (vrex::pd_map() != room) {
    munmap(guard, page);
    GTEST_SKIP() << "the file was mapped elsewhere";
  }
  EXPECT_EQ(vrex::pd_confirm_for(100), nullptr);
  std::uint64_t word0 = 0;
  const auto *record = reinterpret_cast<const pd_function *>(vrex::pd_at(built.layout.functions[0]));
  EXPECT_EQ(vrex::match_rules(record, "e|", 2, 0, 0, &word0), nullptr);
  EXPECT_EQ(word0, 0x4u);  // the hit is not confirmed
  munmap(guard, page);
}

}  // namespace
