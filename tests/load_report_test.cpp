// The load report over real installs written by the compiler: what each load looked at, in order,
// with the verdict and reason for each file; the loaded generation; the manifest's digest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "compiler/compile_rules.h"
#include "db/pd_database.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace {

namespace fs = std::filesystem;
namespace c = vrex::compiler;
using vrex::testing::DataDirOverride;
using vrex::testing::read_file;
using vrex::testing::TempDir;

// A set with a file of every kind: both databases, a whitelist, a per-script rule for every script
// (read at check time) and an exclude list.
const char kSource[] = R"({"signature": 1234,
  "functions": [{"name": "eval", "letter": "e"}, {"name": "fsockopen", "letter": "k"}],
  "chains": [{"name": "all", "key": 1, "always": true, "rules": [1001]}],
  "rules": [{"id": 1001, "name": "eval", "flow": {"letter": "e"}, "functions": ["eval"]}],
  "whitelist": [{"script": "/w/a.php", "rules": [1001]}],
  "script_rules": [{"script": "*", "rules": [{"id": 5001, "flow": {"letter": "k"}}]}],
  "exclude": ["^/tmp/x/"]})";

c::Compiled compiled() {
  c::CompileResult r = c::compile_source(kSource, "set.json");
  EXPECT_TRUE(r.ok);
  return std::move(r.out);
}

struct Entry {
  std::string file;  // relative to the install folder (or the data directory)
  int status;
  std::string reason;
};

struct Report {
  std::vector<Entry> entries;
  int returned = -1;
  const Entry *find(const std::string &rel) const {
    for (const Entry &e : entries)
      if (e.file == rel) return &e;
    return nullptr;
  }
  std::string describe() const {
    std::string s;
    for (const Entry &e : entries) s += e.file + " " + std::to_string(e.status) + " [" + e.reason + "]\n";
    return s;
  }
};

// The report with paths made relative to base (the install folder).
Report read_report(const fs::path &base) {
  struct Ctx {
    Report *r;
    std::string prefix;
  };
  Report r;
  Ctx ctx{&r, base.string() + "/"};
  r.returned = vrex_load_report(
      [](const char *file, int status, const char *reason, void *arg) {
        auto *x = static_cast<Ctx *>(arg);
        std::string f = file;
        if (f.rfind(x->prefix, 0) == 0) f = f.substr(x->prefix.size());
        x->r->entries.push_back({f, status, reason});
      },
      &ctx);
  return r;
}

fs::path install_folder(const fs::path &data) { return data / fs::read_symlink(data / ".vrex-current"); }

void write_whole(const fs::path &path, const std::string &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// One load, a per-script rules check (reads the rules file) and the exclude list; the report.
Report load_and_use(const fs::path &base, int *code, int *generation) {
  *code = vrex_make_global_copy(nullptr);
  *generation = vrex_loaded_generation();
  if (*code == 0) {
    vrex_set_cur_php_fname("/w/a.php", nullptr, 1);
    char flow[] = "k|";
    check_result r;
    std::memset(&r, 0, sizeof r);
    vrex_check_chain(nullptr, &r, 0, "fsockopen", flow, 2, 0, 1);
    EXPECT_EQ(r.chain_id, 5001);
    vrex_load_exclude_list(nullptr);
    vrex_set_cur_php_fname(nullptr, nullptr, 0);
  }
  Report rep = read_report(base);
  vrex_free_queue();
  vrex_free_exclude_list();
  return rep;
}

// Hyperscan's image head keeps the platform it was built for as a u64 at byte 16; no machine
// runs one with every bit set.
constexpr std::size_t kHsPlatformField = 16;

void spoil_image_platforms(std::string *v2) {
  auto *base = reinterpret_cast<unsigned char *>(v2->data());
  const std::uint64_t table = vrex::pd_header_database_table_offset(base);
  ASSERT_FALSE(vrex::pd_is_null(table));
  std::size_t spoiled = 0;
  for (std::uint64_t image; !vrex::pd_is_null(image = vrex::load_u64(base, table + 8 * spoiled)); ++spoiled)
    vrex::store<std::uint64_t>(base + image, kHsPlatformField, ~0ull);
  ASSERT_GT(spoiled, 0u);
}

TEST(LoadReport, ACleanLoadListsEveryFileItLookedAtAsUsed) {
  TempDir data;
  ASSERT_EQ(c::install_compiled(compiled(), data.path().string(), {}), "");
  DataDirOverride over(data.path());
  const fs::path folder = install_folder(data.path());
  int code = -1, generation = -1;
  const Report rep = load_and_use(folder, &code, &generation);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(generation, 2);
  EXPECT_EQ(rep.returned, static_cast<int>(rep.entries.size()));
  for (const Entry &e : rep.entries) {
    EXPECT_EQ(e.status, VREX_LOAD_FILE_USED) << rep.describe();
    EXPECT_EQ(e.reason, "") << rep.describe();
  }
  // In load order: the manifest as the install is taken, the database and its index, the whitelist,
  // the per-script index;
  // then what the checks read.
  std::vector<std::string> files;
  for (const Entry &e : rep.entries) files.push_back(e.file);
  const std::vector<std::string> want = {".vrex-manifest", ".rules.v2", ".rules.v2index", "rules_whitelist",
                                         "scriptward.compiled.rules/autorules.slistdump",
                                         "scriptward.compiled.rules/s0.sruledump", "pd-combined-compiled"};
  EXPECT_EQ(files, want) << rep.describe();
  EXPECT_EQ(vrex_load_report(nullptr, nullptr), static_cast<int>(want.size()));

  // The digest is sha256sum's of the manifest file, and goes with the release.
  const auto sum = vrex::testing::run_process({"/usr/bin/sha256sum", (folder / ".vrex-manifest").string()});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(std::string(vrex_install_digest()), sum.out.substr(0, 64));
  EXPECT_EQ(std::strlen(vrex_install_digest()), 64u);
  vrex_free_global_copy();
  EXPECT_STREQ(vrex_install_digest(), "");
  EXPECT_EQ(vrex_loaded_generation(), 0);
  // The report of the last load stays for reading after the release.
  EXPECT_EQ(read_report(folder).entries.size(), want.size());
}

// Damage of one kind per case; each damaged file is listed with its reason and the load goes on
// with what is left (the generation it ends with).
TEST(LoadReport, RefusedFilesAreListedWithTheirReason) {
  struct Case {
    const char *name;
    bool v1_only;  // install the first generation and the other kinds only
    std::function<void(const fs::path &folder)> damage;
    std::function<void(c::Compiled *)> before_install;
    int code, generation;
    std::vector<Entry> listed;  // at least these, with these verdicts
  } cases[] = {
      {"whitelist damaged under the manifest",
       false,
       [](const fs::path &folder) {
         std::string w = read_file((folder / "rules_whitelist").string());
         w[w.size() - 1] ^= 1;
         write_whole(folder / "rules_whitelist", w);
       },
       nullptr,
       0,
       2,
       {{"rules_whitelist", VREX_LOAD_FILE_REFUSED, "manifest digest mismatch"},
        {".rules.v2", VREX_LOAD_FILE_USED, ""}}},
      {"whitelist cut short under the manifest",
       false,
       [](const fs::path &folder) {
         const std::string w = read_file((folder / "rules_whitelist").string());
         write_whole(folder / "rules_whitelist", w.substr(0, w.size() - 1));
       },
       nullptr,
       0,
       2,
       {{"rules_whitelist", VREX_LOAD_FILE_REFUSED, "manifest size mismatch"}}},
      {"second generation damaged: the first generation is used",
       false,
       [](const fs::path &folder) {
         std::string v2 = read_file((folder / ".rules.v2").string());
         v2[v2.size() / 2] ^= 0x20;
         write_whole(folder / ".rules.v2", v2);
       },
       nullptr,
       0,
       1,
       {{".rules.v2", VREX_LOAD_FILE_REFUSED, "manifest digest mismatch"},
        {".rulesdump", VREX_LOAD_FILE_USED, ""},
        {"rules_whitelist", VREX_LOAD_FILE_USED, ""}}},
      {"second generation for a platform this CPU cannot run: the first generation is used",
       false,
       nullptr,
       [](c::Compiled *out) { spoil_image_platforms(&out->v2); },
       0,
       1,
       {{".vrex-manifest", VREX_LOAD_FILE_USED, ""},
        {".rules.v2", VREX_LOAD_FILE_REFUSED, "database built for a CPU feature this machine lacks"},
        {".rulesdump", VREX_LOAD_FILE_USED, ""}}},
      {"a second-generation file the manifest does not list",
       true,
       [](const fs::path &folder) { write_whole(folder / ".rules.v2", compiled().v2); },
       nullptr,
       0,
       1,
       {{".rules.v2", VREX_LOAD_FILE_REFUSED, "not listed in the manifest"},
        {".rulesdump", VREX_LOAD_FILE_USED, ""}}},
      {"first-generation install: no second generation",
       true,
       nullptr,
       nullptr,
       0,
       1,
       {{".rules.v2", VREX_LOAD_FILE_ABSENT, "no such file"}, {".rulesdump", VREX_LOAD_FILE_USED, ""}}},
      {"manifest cut short: every file refused",
       false,
       [](const fs::path &folder) {
         const std::string m = read_file((folder / ".vrex-manifest").string());
         write_whole(folder / ".vrex-manifest", m.substr(0, m.size() - 8));
       },
       nullptr,
       2,
       0,
       {{".vrex-manifest", VREX_LOAD_FILE_REFUSED, "manifest malformed"},
        {".rules.v2", VREX_LOAD_FILE_REFUSED, "manifest unusable"},
        {".rulesdump", VREX_LOAD_FILE_REFUSED, "manifest unusable"},
        {".rules", VREX_LOAD_FILE_REFUSED, "manifest unusable"}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir data;
    c::Compiled out = compiled();
    if (k.before_install) k.before_install(&out);
    c::InstallOptions options;
    if (k.v1_only) {
      ASSERT_TRUE(c::parse_outputs("v1,whitelist,script-rules,exclude", &options.outputs));
    }
    ASSERT_EQ(c::install_compiled(out, data.path().string(), options), "");
    const fs::path folder = install_folder(data.path());
    if (k.damage) k.damage(folder);
    DataDirOverride over(data.path());
    const int code = vrex_make_global_copy(nullptr);
    EXPECT_EQ(code, k.code);
    EXPECT_EQ(vrex_loaded_generation(), k.generation);
    const Report rep = read_report(folder);
    for (const Entry &want : k.listed) {
      const Entry *got = rep.find(want.file);
      ASSERT_NE(got, nullptr) << want.file << "\n" << rep.describe();
      EXPECT_EQ(got->status, want.status) << want.file << "\n" << rep.describe();
      EXPECT_EQ(got->reason, want.reason) << want.file << "\n" << rep.describe();
    }
    // Whatever was refused, a loaded install still has its digest; a failed load has none.
    EXPECT_EQ(std::strlen(vrex_install_digest()), code == 0 ? 64u : 0u);
    vrex_free_global_copy();
  }
}

// Without a manifest the readers' own checks speak: a whitelist of an unknown version and an
// exclude list that holds no compiled pattern in a plain data directory, and an application's
// whitelist that is not there.
TEST(LoadReport, ReadersRefuseDamagedContentsWithoutAManifest) {
  TempDir data;
  const c::Compiled out = compiled();
  write_whole(data.path() / ".rules.v2", out.v2);
  std::string w = out.whitelist;
  w[0] = 9;  // version 9
  write_whole(data.path() / "rules_whitelist", w);
  write_whole(data.path() / "pd-combined-compiled", std::string(64, 'x'));
  DataDirOverride over(data.path());
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  vrex_load_exclude_list(nullptr);
  Report rep = read_report(data.path());
  ASSERT_NE(rep.find("pd-combined-compiled"), nullptr) << rep.describe();
  EXPECT_EQ(rep.find("pd-combined-compiled")->status, VREX_LOAD_FILE_REFUSED);
  EXPECT_EQ(rep.find("pd-combined-compiled")->reason, "not a compiled pattern");
  ASSERT_NE(rep.find("rules_whitelist"), nullptr) << rep.describe();
  EXPECT_EQ(rep.find("rules_whitelist")->status, VREX_LOAD_FILE_REFUSED);
  EXPECT_EQ(rep.find("rules_whitelist")->reason, "unknown whitelist version");
  EXPECT_EQ(rep.find(".vrex-manifest")->status, VREX_LOAD_FILE_ABSENT);
  EXPECT_STREQ(vrex_install_digest(), "");

  load_options options{nullptr, "shop"};
  ASSERT_EQ(vrex_make_global_copy(&options), 0);
  rep = read_report(data.path());
  const Entry *app = rep.find("applications/shop_rules_whitelist");
  ASSERT_NE(app, nullptr) << rep.describe();
  EXPECT_EQ(app->status, VREX_LOAD_FILE_ABSENT);
  EXPECT_EQ(rep.find("rules_whitelist"), nullptr) << "each load starts a new report\n" << rep.describe();
  vrex_free_global_copy();
}

}  // namespace
