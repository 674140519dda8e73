// Replays every saved input of tests/regressions/<target>/ through the body of that fuzz target
// (the same function the libFuzzer entry point calls). Each input once crashed its target or made a
// sanitizer report; a case passes when the body runs to its end with no sanitizer report and none of
// the target's own consistency traps firing (either ends the process, and with it the case).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#define VREX_FUZZ_REPLAY 1
#include "fuzz/bundle_fuzz.cpp"
#include "fuzz/chain_check_fuzz.cpp"
#include "fuzz/compiled_code_fuzz.cpp"
#include "fuzz/config_fuzz.cpp"
#include "fuzz/dump_restore_fuzz.cpp"
#include "fuzz/environ_fuzz.cpp"
#include "fuzz/exclude_list_fuzz.cpp"
#include "fuzz/mmap_dump_restore_fuzz.cpp"
#include "fuzz/pd_database_fuzz.cpp"
#include "fuzz/script_rules_fuzz.cpp"
#include "fuzz/source_reader_fuzz.cpp"
#include "fuzz/startup_fuzz.cpp"
#include "fuzz/whitelist_fuzz.cpp"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Body = int (*)(const std::uint8_t *, std::size_t);

struct Target {
  const char *name;  // the fuzz executable, and the folder of its saved inputs
  Body body;
};

const Target kTargets[] = {
    {"bundle_fuzz", vrex::fuzz::fuzz_bundle},
    {"chain_check_fuzz", vrex::fuzz::fuzz_chain_check},
    {"compiled_code_fuzz", vrex::fuzz::fuzz_compiled_code},
    {"config_fuzz", vrex::fuzz::fuzz_config},
    {"dump_restore_fuzz", vrex::fuzz::fuzz_dump_restore},
    {"environ_fuzz", vrex::fuzz::fuzz_environ},
    {"exclude_list_fuzz", vrex::fuzz::fuzz_exclude_list},
    {"mmap_dump_restore_fuzz", vrex::fuzz::fuzz_mmap_dump_restore},
    {"pd_database_fuzz", vrex::fuzz::fuzz_pd_database},
    {"script_rules_fuzz", vrex::fuzz::fuzz_script_rules},
    {"source_reader_fuzz", vrex::fuzz::fuzz_source_reader},
    {"startup_fuzz", vrex::fuzz::fuzz_startup},
    {"whitelist_fuzz", vrex::fuzz::fuzz_whitelist},
};

const fs::path kRegressions = fs::path(VREX_SOURCE_DIR) / "tests" / "regressions";

struct SavedInput {
  std::string target;
  fs::path file;
};

void PrintTo(const SavedInput &s, std::ostream *os) { *os << s.file.string(); }

std::vector<SavedInput> saved_inputs() {
  std::vector<SavedInput> out;
  std::error_code ec;
  for (const auto &dir : fs::directory_iterator(kRegressions, ec)) {
    if (!dir.is_directory()) continue;
    for (const auto &file : fs::directory_iterator(dir.path(), ec)) {
      if (file.is_regular_file()) out.push_back({dir.path().filename().string(), file.path()});
    }
  }
  std::sort(out.begin(), out.end(), [](const SavedInput &a, const SavedInput &b) { return a.file < b.file; });
  return out;
}

const Target *find_target(const std::string &name) {
  for (const Target &t : kTargets) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

std::string case_name(const ::testing::TestParamInfo<SavedInput> &info) {
  std::string name = info.param.target + "_" + info.param.file.filename().string();
  for (char &c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class FuzzRegression : public ::testing::TestWithParam<SavedInput> {};

TEST_P(FuzzRegression, ReplaysWithoutFault) {
  const Target *target = find_target(GetParam().target);
  ASSERT_NE(target, nullptr) << "no fuzz target is named after the folder " << GetParam().target;
  const std::string bytes = vrex::testing::read_file(GetParam().file.string());
  ASSERT_EQ(bytes.size(), fs::file_size(GetParam().file)) << GetParam().file;
  target->body(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Saved, FuzzRegression, ::testing::ValuesIn(saved_inputs()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

// Every folder of saved inputs belongs to a target, so that no input is silently left unreplayed.
TEST(FuzzRegressionFolders, EachNamesAFuzzTarget) {
  std::error_code ec;
  for (const auto &dir : fs::directory_iterator(kRegressions, ec)) {
    if (!dir.is_directory()) continue;
    EXPECT_NE(find_target(dir.path().filename().string()), nullptr) << dir.path();
  }
}

}  // namespace
