// The second-generation writer compiles its Hyperscan images for the baseline platform.
#include <gtest/gtest.h>

#include <hs/hs.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <vrex/vrex.h>

#include "compiler/pd_builder.h"
#include "db/pd_database.h"
#include "util/bytes.h"
#include "support/temp_dir.h"

namespace {

using namespace vrex::testing;

TEST(PdBuilder, ImagesNeedNoVectorExtensionsOfTheCompilingMachine) {
  PdDatabase db;
  PdFunction f;
  f.name = "eval";
  f.letter = 'e';
  f.flow = PdHsDatabase{{PdPattern{"e\\|b\\|", 1, HS_FLAG_SINGLEMATCH}}};
  f.rules = {PdRule{1001, 0, 0, -1, std::string("r"), {1}}};
  db.functions = {f};
  const PdFile file = build_pd_database(db);
  ASSERT_FALSE(file.layout.images.empty());

  // The in-place image works only at a 64-byte-aligned address.
  const std::size_t offset = file.layout.images[0];
  const std::size_t length = file.bytes.size() - offset;
  void *image = std::aligned_alloc(64, (length + 63) / 64 * 64);
  ASSERT_NE(image, nullptr);
  std::memcpy(image, file.bytes.data() + offset, length);
  char *info = nullptr;
  ASSERT_EQ(hs_database_info(static_cast<const hs_database_t *>(image), &info), HS_SUCCESS);
  const std::string text = info;
  std::free(info);
  std::free(image);
  EXPECT_NE(text.find("Features:"), std::string::npos) << text;
  EXPECT_EQ(text.find("AVX"), std::string::npos) << text;
}

}  // namespace

namespace {

const pd_function *g_records[4];
int g_record_count = 0;
void collect(const char *, const char *, int, int, const pd_function *record) {
  if (record != nullptr && g_record_count < 4) g_records[g_record_count++] = record;
}

// Rules checked for every function repeat in each function's record: their identical databases
// and rule records are written once and shared, names once, and every record still scans with them.
TEST(PdBuilder, IdenticalDatabasesAndRecordsAreStoredOnceAndShared) {
  PdDatabase db;
  db.first_confirmed_id = 1000;  // identifiers below count as hits without confirmation
  db.chains = {PdChain{0, 1}};
  for (const char *name : {"eval", "system"}) {
    PdFunction f;
    f.name = name;
    f.letter = static_cast<unsigned char>(name[0]);
    f.flags = 0x1 | 0x4;  // listed, flow scan
    f.flow = PdHsDatabase{{PdPattern{"e\\|b\\|", 20, HS_FLAG_SINGLEMATCH}}};
    f.rules = {PdRule{1001, 0, 0, 0, std::string("r"), {20}}};
    db.functions.push_back(f);
  }
  db.functions[1].parameters = PdHsDatabase{{PdPattern{"/bin/sh", 21, HS_FLAG_SINGLEMATCH}}};
  db.functions[1].rules.push_back(PdRule{1002, 0, 0, 0, std::string("r"), {21}});
  const PdFile file = build_pd_database(db);
  // The shared flow database and the one parameter database.
  ASSERT_EQ(file.layout.images.size(), 2u);
  // Rule 1001 is one record in both lists; rule 1002 has its own, with the same name string.
  ASSERT_EQ(file.layout.rules.at(0).size(), 1u);
  ASSERT_EQ(file.layout.rules.at(1).size(), 2u);
  EXPECT_EQ(file.layout.rules[0][0], file.layout.rules[1][0]);
  EXPECT_NE(file.layout.rules[1][1], file.layout.rules[1][0]);
  const auto name_of = [&](std::uint64_t rule) { return vrex::load_u64(file.bytes.data(), rule + vrex::kPdRuleName); };
  EXPECT_EQ(name_of(file.layout.rules[1][1]), name_of(file.layout.rules[0][0]));

  vrex::testing::TempDir dir;
  const std::string path = dir.write(".rules.v2", file.bytes);
  vrex_pd_set_v2_database_paths(path.c_str(), path.c_str());
  ASSERT_EQ(vrex_pd_database_init(), 1);
  ASSERT_EQ(vrex_pd_database_func_foreach(collect), 1);
  ASSERT_EQ(g_record_count, 2);
  for (int i = 0; i < g_record_count; ++i) {
    check_result r{};
    char hit[] = "e|b|";
    vrex_pd_database_check(&r, g_records[i], hit, 4, 0, 0, 0);
    EXPECT_EQ(r.chain_id, 1001) << "record " << i;
    char miss[] = "x|b|";
    vrex_pd_database_check(&r, g_records[i], miss, 4, 0, 0, 0);
    EXPECT_EQ(r.result, 0) << "record " << i;
  }
  vrex_pd_database_deinit();
}

}  // namespace
