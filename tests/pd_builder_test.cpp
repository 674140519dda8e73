// The second-generation writer compiles its Hyperscan images for the baseline platform.
#include <gtest/gtest.h>

#include <hs/hs.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/pd_builder.h"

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
