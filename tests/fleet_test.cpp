// Installs for many machines: the same source compiles to byte-identical installs anywhere,
// manifests are signed, bundles are checked before they are installed, and a loader that trusts
// a key refuses installs it did not sign.
#include <gtest/gtest.h>
#include <hs/hs_common.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <vrex/vrex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/bundle.h"
#include "compiler/compile_rules.h"
#include "compiler/install_set.h"
#include "compiler/signing.h"
#include "compiler/source_reader.h"
#include "db/install.h"
#include "db/pd_database.h"
#include "db/signature.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
using vrex::testing::read_file;
using vrex::testing::run_process;
using vrex::testing::TempDir;

const std::string kSource = std::string(VREX_SOURCE_DIR) + "/examples/rules/hosting.yaml";
const std::string kOtherSource = std::string(VREX_SOURCE_DIR) + "/examples/rules/sample.json";

// A fresh Ed25519 key pair: the private key at dir/name.key (mode 0600), the public key at
// keys/name.pem when keys is not empty.
std::string make_key(const fs::path &dir, const std::string &name, const fs::path &keys = {}) {
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return "";
  const std::string priv = (dir / (name + ".key")).string();
  FILE *f = std::fopen(priv.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  chmod(priv.c_str(), 0600);
  if (!keys.empty()) {
    fs::create_directories(keys);
    FILE *p = std::fopen((keys / (name + ".pem")).c_str(), "wb");
    PEM_write_PUBKEY(p, key);
    std::fclose(p);
  }
  EVP_PKEY_free(key);
  return priv;
}

vrex::testing::ProcessRun run(const char *tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  return run_process(args);
}

// Every file below dir (links not followed), by relative path, with its bytes.
std::map<std::string, std::string> files_below(const fs::path &dir) {
  std::map<std::string, std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
  return out;
}

fs::path install_folder(const fs::path &data) { return data / fs::read_symlink(data / vrex::kInstallLink); }

std::string digest_of(const fs::path &data) {
  const auto r = run(VREX_RULES_INSPECT_PATH, {"--digest", data.string()});
  return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.err;
}

// ---- One install, built once ------------------------------------------------------------------

TEST(Reproducible, SameSourceGivesTheSameInstallAndBundleAnywhere) {
  TempDir t;
  const std::string key = make_key(t.path(), "build");
  fs::create_directories(t.path() / "elsewhere/deeper");
  // Two runs that differ in output folder, working directory, environment and time zone; the
  // second fills every fresh heap block with another byte (the sanitizer's and glibc's own
  // switches), so a byte left unset anywhere in a file shows as a difference.
  const auto a = run(VREX_RULES_COMPILE_PATH, {"-q", "--sign", key, "-o", t.file("a"), kSource});
  const auto b =
      run("/usr/bin/env", {"-i", "-C", t.file("elsewhere"), "TZ=Pacific/Chatham", "LANG=C.UTF-8", "HOME=/nonexistent",
                           "MALLOC_PERTURB_=231", "ASAN_OPTIONS=malloc_fill_byte=231:max_malloc_fill_size=1073741824",
                           VREX_RULES_COMPILE_PATH, "-q", "--sign", key, "-o", "deeper/b", kSource});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const auto fa = files_below(install_folder(t.path() / "a"));
  const auto fb = files_below(install_folder(t.path() / "elsewhere/deeper/b"));
  for (const char *kind :
       {".rules", ".rulesdump", ".rulesindex", ".rules.v2", ".rules.v2index", "rules_whitelist", "pd-combined-compiled",
        "scriptward.compiled.rules/autorules.slist", ".vrex-manifest", ".vrex-manifest.sig"})
    ASSERT_TRUE(fa.count(kind)) << kind;
  for (const auto &[path, bytes] : fa) {
    ASSERT_TRUE(fb.count(path)) << path;
    EXPECT_TRUE(bytes == fb.at(path)) << path << " differs between the two compiles";
  }
  EXPECT_EQ(fa.size(), fb.size());
  const std::string digest = digest_of(t.path() / "a");
  EXPECT_EQ(digest.size(), 65u) << digest;  // 64 hex digits and a line end
  EXPECT_EQ(digest, digest_of(t.path() / "elsewhere/deeper/b"));
  unsigned char d[32];
  const std::string manifest = fa.at(".vrex-manifest");
  vrex::sha256_bytes(manifest.data(), manifest.size(), d);
  EXPECT_EQ(digest, vrex::compiler::hex_digest(d) + "\n");
  // The signature file is beside the manifest, listed nowhere, and the install verifies as intact.
  EXPECT_EQ(manifest.find(".vrex-manifest.sig"), std::string::npos);
  const auto verify = run(VREX_RULES_COMPILE_PATH, {"--verify", t.file("a")});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // Bundles of the same source, written from other folders, are identical too.
  const auto ba = run(VREX_RULES_COMPILE_PATH, {"-q", "--sign", key, "--bundle", t.file("one.bundle"), kSource});
  const auto bb =
      run("/usr/bin/env", {"-i", "-C", t.file("elsewhere"), "TMPDIR=" + t.file("elsewhere"), VREX_RULES_COMPILE_PATH,
                           "-q", "--sign", key, "--bundle", "two.bundle", kSource});
  ASSERT_EQ(ba.status, 0) << ba.err;
  ASSERT_EQ(bb.status, 0) << bb.err;
  EXPECT_TRUE(read_file(t.file("one.bundle")) == read_file(t.file("elsewhere/two.bundle")));

  const auto none = run(VREX_RULES_INSPECT_PATH, {"--digest", t.file("elsewhere")});
  EXPECT_EQ(none.status, 3);
}

// The digest covers every file (through the manifest's digests): each sample rule set compiles to
// one digest from two folders and environments, and the sets to different ones.
TEST(Reproducible, EverySampleSetHasOneDigest) {
  TempDir t;
  fs::create_directories(t.path() / "cwd");
  std::set<std::string> seen;
  for (const char *set : {"sample.json", "hosting.yaml", "recommended.yaml"}) {
    const std::string source = std::string(VREX_SOURCE_DIR) + "/examples/rules/" + set;
    const std::string here = t.file(std::string("here-") + set), there = std::string("there-") + set;
    ASSERT_EQ(run(VREX_RULES_COMPILE_PATH, {"-q", "-o", here, source}).status, 0) << set;
    ASSERT_EQ(run("/usr/bin/env", {"-i", "-C", t.file("cwd"), "TZ=America/St_Johns", VREX_RULES_COMPILE_PATH, "-q",
                                   "-o", there, source})
                  .status,
              0)
        << set;
    const std::string digest = digest_of(here);
    EXPECT_EQ(digest, digest_of(t.path() / "cwd" / there)) << set;
    EXPECT_TRUE(seen.insert(digest).second) << set << " has the digest of another set";
  }
}

// Every Hyperscan image of the second generation is built for the baseline x86-64 platform, so
// one build runs on every machine of a fleet whatever the build machine's CPU.
TEST(Reproducible, HyperscanImagesNeedNoCpuFeature) {
  std::string text;
  ASSERT_TRUE(vrex::compiler::read_source_file(kSource.c_str(), &text));
  const vrex::compiler::CompileResult r = vrex::compiler::compile_source(text, kSource);
  ASSERT_TRUE(r.ok);
  const std::string &v2 = r.out.v2;
  // Images are read in place by the runtime: an aligned copy of the file, as a mapping would be.
  std::unique_ptr<unsigned char, decltype(&std::free)> copy(
      static_cast<unsigned char *>(std::aligned_alloc(64, (v2.size() + 63) / 64 * 64)), &std::free);
  std::memcpy(copy.get(), v2.data(), v2.size());
  const std::uint64_t table = vrex::pd_header_database_table_offset(copy.get());
  std::size_t images = 0;
  for (std::size_t i = 0; !vrex::pd_is_null(table); ++i) {
    const std::uint64_t at = vrex::load_u64(copy.get(), table + 8 * i);
    if (vrex::pd_is_null(at)) break;
    char *info = nullptr;
    ASSERT_EQ(hs_database_info(reinterpret_cast<const hs_database_t *>(copy.get() + at), &info), HS_SUCCESS);
    const std::string described = info;
    std::free(info);
    // "Version: V Features: F Mode: M", with F empty for the baseline platform.
    const std::size_t f = described.find("Features:"), m = described.find("Mode:");
    ASSERT_NE(f, std::string::npos) << described;
    ASSERT_NE(m, std::string::npos) << described;
    EXPECT_EQ(described.substr(f + 9, m - f - 9).find_first_not_of(' '), std::string::npos) << described;
    ++images;
  }
  EXPECT_GT(images, 0u) << "the source compiles to no Hyperscan image";
}

TEST(Signing, KeyFilesAreCheckedAndLooseOnesWarnedAbout) {
  TempDir t;
  const std::string key = make_key(t.path(), "k");
  const std::string loose = t.file("loose.key");
  fs::copy_file(key, loose);
  chmod(loose.c_str(), 0640);
  const std::string not_a_key = t.write("public.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *err;  // in standard error ("" : nothing there)
  } cases[] = {
      {{"--sign", key}, 0, ""},
      {{"--sign", loose}, 0, "can be read by its group or by others"},
      {{"--sign", not_a_key}, 2, "not a PEM Ed25519 private key"},
      {{"--sign", t.file("missing.key")}, 2, "cannot open the signing key"},
      {{"--bundle", t.file("x.bundle")}, 2, "--bundle needs --sign"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-q", "-o", t.file("data")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(kSource);
    const auto r = run(VREX_RULES_COMPILE_PATH, args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    if (*c.err == '\0')
      EXPECT_EQ(r.err, "") << c.args.back();
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(t.path() / "x.bundle"));
}

// ---- Bundles -----------------------------------------------------------------------------------

std::string bundle_bytes(const std::string &manifest, const std::string &signature,
                         const std::vector<std::pair<std::string, std::string>> &files, int end = -1) {
  std::string b = "vrex-bundle 1\nmanifest " + std::to_string(manifest.size()) + "\n" + manifest + "signature " +
                  std::to_string(signature.size()) + "\n" + signature;
  for (const auto &[path, bytes] : files) b += "file " + std::to_string(bytes.size()) + " " + path + "\n" + bytes;
  return b + "end " + std::to_string(end < 0 ? static_cast<int>(files.size()) : end) + "\n";
}

std::string manifest_of(const std::vector<std::pair<std::string, std::string>> &files) {
  std::string m = "vrex-manifest 1\nsignature 7\n";
  for (const auto &[path, bytes] : files) {
    unsigned char d[32];
    vrex::sha256_bytes(bytes.data(), bytes.size(), d);
    m += "file " + std::to_string(bytes.size()) + " " + vrex::compiler::hex_digest(d) + " " + path + "\n";
  }
  return m + "end " + std::to_string(files.size()) + "\n";
}

TEST(Bundle, DamagedUnsignedUnknownAndUnsafeBundlesAreRefusedWithTheOldInstallKept) {
  TempDir t;
  const fs::path keys = t.path() / "trusted";
  const std::string key = make_key(t.path(), "fleet", keys);
  const std::string stranger = make_key(t.path(), "stranger");
  const fs::path data = t.path() / "data";

  // The install in force, from a first bundle; the next one is of another source.
  ASSERT_EQ(run(VREX_RULES_COMPILE_PATH, {"-q", "--sign", key, "--bundle", t.file("old.bundle"), kSource}).status, 0);
  const auto first =
      run(VREX_RULES_INSTALL_PATH, {"--trusted-keys", keys.string(), "-o", data.string(), t.file("old.bundle")});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string old_digest = digest_of(data);
  const std::string old_target = fs::read_symlink(data / vrex::kInstallLink).string();
  EXPECT_NE(first.out.find(old_digest.substr(0, 64)), std::string::npos) << first.out;
  ASSERT_EQ(run(VREX_RULES_COMPILE_PATH, {"-q", "--sign", key, "--bundle", t.file("new.bundle"), kOtherSource}).status,
            0);
  ASSERT_EQ(
      run(VREX_RULES_COMPILE_PATH, {"-q", "--sign", stranger, "--bundle", t.file("stranger.bundle"), kOtherSource})
          .status,
      0);
  const std::string good = read_file(t.file("new.bundle"));

  // The good bundle's parts, to rebuild it damaged in one place at a time.
  vrex::compiler::BundleContents parts;
  ASSERT_EQ(vrex::compiler::read_bundle(reinterpret_cast<const unsigned char *>(good.data()), good.size(), &parts), "");
  ASSERT_EQ(parts.signature.size(), 64u);
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto &f : parts.files)
    files.emplace_back(f.path, std::string(reinterpret_cast<const char *>(f.data), f.size));
  ASSERT_EQ(bundle_bytes(parts.manifest, parts.signature, files), good);
  std::string error, warning;
  const auto sign = vrex::compiler::load_signer(key, &error, &warning);
  ASSERT_TRUE(sign) << error;
  // A bundle signed by the trusted key whose manifest lists exactly these files.
  auto signed_bundle = [&](const std::vector<std::pair<std::string, std::string>> &fs_) {
    const std::string m = manifest_of(fs_);
    return bundle_bytes(m, sign(m), fs_);
  };
  auto flipped = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  const std::string head = bundle_bytes(parts.manifest, parts.signature, {});
  const std::size_t first_file = head.size() - std::string("end 0\n").size();
  auto damaged_files = files;
  damaged_files[0].second = flipped(damaged_files[0].second, damaged_files[0].second.size() / 2);
  auto tampered_manifest = parts.manifest;
  tampered_manifest.replace(tampered_manifest.find("signature "), 11, "signature 9");

  struct Case {
    const char *name;
    std::string bytes;
    const char *err;
  } cases[] = {
      {"unsigned", bundle_bytes(parts.manifest, "", files), "unsigned bundle"},
      {"signed by an unknown key", read_file(t.file("stranger.bundle")), "signed by an unknown key"},
      {"manifest edited after signing", bundle_bytes(tampered_manifest, parts.signature, files), "unknown key"},
      {"signature cut short", bundle_bytes(parts.manifest, parts.signature.substr(0, 63), files), "unknown key"},
      {"cut in the middle", good.substr(0, good.size() / 2), "cut"},
      {"cut before the end line", good.substr(0, good.size() - 6), "no end line"},
      {"empty file", "", "not a bundle"},
      {"a file not matching the manifest", bundle_bytes(parts.manifest, parts.signature, damaged_files),
       "does not match the manifest"},
      {"a file byte flipped in place", flipped(good, good.find('\n', first_file) + 3), "does not match the manifest"},
      {"a file missing",
       bundle_bytes(parts.manifest, parts.signature,
                    std::vector<std::pair<std::string, std::string>>(files.begin() + 1, files.end())),
       "missing from the bundle"},
      {"a file given twice",
       [&] {
         auto twice = files;
         twice.push_back(files[0]);
         return bundle_bytes(parts.manifest, parts.signature, twice);
       }(),
       "given twice"},
      {"a file outside the manifest",
       [&] {
         auto extra = files;
         extra.emplace_back("sigs/evil.php", "<?php");
         return bundle_bytes(parts.manifest, parts.signature, extra);
       }(),
       "not in the manifest"},
      {"a size past the end",
       good.substr(0, first_file) + "file 999999999 " + files[0].first + "\n" + files[0].second + "end 1\n", "cut"},
      {"bytes after the end line", good + "x", "after the end line"},
      {"a wrong end count", bundle_bytes(parts.manifest, parts.signature, files, 99), "end line counts"},
      {"a signed path with ..", signed_bundle({{"../escaped", "x"}}), "unsafe path"},
      {"a signed absolute path", signed_bundle({{"/tmp/escaped", "x"}}), "not a whole manifest"},
      {"a signed path with an empty part", signed_bundle({{"a//b", "x"}}), "unsafe path"},
      {"a signed manifest name", signed_bundle({{".vrex-manifest.sig", "x"}}), "unsafe path"},
      {"a signed install link", signed_bundle({{".vrex-current", "x"}}), "unsafe path"},
      {"a signed per-application whitelist", signed_bundle({{"applications/shop_rules_whitelist", "x"}}),
       "unsafe path"},
      {"a signed path below a database name", signed_bundle({{"sigs/../../x", "x"}}), "unsafe path"},
  };
  for (const Case &c : cases) {
    const std::string path = t.write("case.bundle", c.bytes);
    const auto r = run(VREX_RULES_INSTALL_PATH, {"--trusted-keys", keys.string(), "-o", data.string(), path});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(digest_of(data), old_digest) << c.name;
    EXPECT_EQ(fs::read_symlink(data / vrex::kInstallLink).string(), old_target) << c.name;
  }
  EXPECT_FALSE(fs::exists(t.path() / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/escaped"));
  for (const auto &e : fs::directory_iterator(data))
    EXPECT_EQ(e.path().filename().string().rfind(vrex::kStagingFolderPrefix, 0), std::string::npos) << e.path();

  // No trusted key at all: nothing is installed either.
  const auto untrusted =
      run(VREX_RULES_INSTALL_PATH, {"--trusted-keys", t.file("empty"), "-o", data.string(), t.file("new.bundle")});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("no trusted public key"), std::string::npos) << untrusted.err;
  // --check installs nothing; then the good bundle is installed, and is what its manifest names.
  const auto check =
      run(VREX_RULES_INSTALL_PATH, {"--trusted-keys", keys.string(), "-n", "-o", data.string(), t.file("new.bundle")});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(digest_of(data), old_digest);
  const auto installed =
      run(VREX_RULES_INSTALL_PATH, {"--trusted-keys", keys.string(), "-o", data.string(), t.file("new.bundle")});
  ASSERT_EQ(installed.status, 0) << installed.err;
  unsigned char d[32];
  vrex::sha256_bytes(parts.manifest.data(), parts.manifest.size(), d);
  EXPECT_EQ(digest_of(data), vrex::compiler::hex_digest(d) + "\n");
  const auto verify = run(VREX_RULES_COMPILE_PATH, {"--verify", data.string()});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(fs::read_symlink(data / vrex::kPreviousInstallLink).string(), old_target);
}

// ---- The loader under trusted keys --------------------------------------------------------------

struct Reported {
  std::vector<std::string> reasons;
};
void collect(const char *, int status, const char *reason, void *arg) {
  if (status == VREX_LOAD_FILE_REFUSED) static_cast<Reported *>(arg)->reasons.push_back(reason);
}

TEST(SignedLoad, TrustedKeysRefuseUnsignedAndForeignInstalls) {
  TempDir t;
  const fs::path keys = t.path() / "trusted";
  const std::string key = make_key(t.path(), "fleet", keys);
  const std::string stranger = make_key(t.path(), "stranger");
  fs::create_directories(t.path() / "no-keys");
  t.write("no-keys/README", "not a key\n");
  struct Case {
    const char *name;
    std::vector<std::string> sign;  // compile options
    fs::path keys;
    bool loads;
    const char *reason;  // the load report's refusal ("" none)
  } cases[] = {
      {"signed by the trusted key", {"--sign", key}, keys, true, ""},
      {"unsigned", {}, keys, false, "unsigned manifest"},
      {"signed by another key", {"--sign", stranger}, keys, false, "manifest signed by an unknown key"},
      {"unsigned, no key trusted", {}, t.path() / "no-keys", true, ""},
      {"unsigned, no key folder", {}, t.path() / "missing", true, ""},
  };
  for (const Case &c : cases) {
    const fs::path data = t.path() / (std::string("data-") + c.name);
    std::vector<std::string> args = {"-q", "-o", data.string()};
    args.insert(args.end(), c.sign.begin(), c.sign.end());
    args.push_back(kSource);
    ASSERT_EQ(run(VREX_RULES_COMPILE_PATH, args).status, 0) << c.name;
    const vrex::testing::DataDirOverride at(data);
    vrex::db::set_trusted_keys_dir_for_tests(c.keys.c_str());
    const int code = vrex_make_global_copy(nullptr);
    EXPECT_EQ(code == 0, c.loads) << c.name << ": load returned " << code;
    if (c.loads) {
      EXPECT_EQ(vrex_install_digest() + std::string("\n"), digest_of(data)) << c.name;
    }
    Reported got;
    vrex_load_report(collect, &got);
    if (*c.reason != '\0')
      EXPECT_NE(std::find(got.reasons.begin(), got.reasons.end(), c.reason), got.reasons.end()) << c.name;
    else
      EXPECT_TRUE(got.reasons.empty()) << c.name << ": " << got.reasons.front();
    vrex_free_global_copy();
    vrex::db::set_trusted_keys_dir_for_tests(nullptr);
  }
  // A data directory written by hand, without a manifest (the files of an install copied into
  // it): refused under trusted keys, read as it is without them.
  const fs::path plain = t.path() / "plain";
  fs::create_directories(plain);
  for (const auto &e : fs::directory_iterator(install_folder(t.path() / "data-unsigned")))
    if (e.is_regular_file() && e.path().filename() != ".vrex-manifest")
      fs::copy_file(e.path(), plain / e.path().filename());
  for (const auto &[dir, loads] : {std::pair{keys, false}, std::pair{t.path() / "no-keys", true}}) {
    const vrex::testing::DataDirOverride at(plain);
    vrex::db::set_trusted_keys_dir_for_tests(dir.c_str());
    EXPECT_EQ(vrex_make_global_copy(nullptr) == 0, loads) << "plain data directory, keys in " << dir;
    Reported got;
    vrex_load_report(collect, &got);
    EXPECT_EQ(std::find(got.reasons.begin(), got.reasons.end(), "unsigned manifest") != got.reasons.end(), !loads);
    vrex_free_global_copy();
    vrex::db::set_trusted_keys_dir_for_tests(nullptr);
  }

  // A signed install with one database replaced by hand (and its manifest line rewritten to
  // match) is refused as a whole: the signature no longer covers the manifest.
  const fs::path data = t.path() / "data-signed by the trusted key";
  const fs::path folder = install_folder(data);
  std::string manifest = read_file((folder / ".vrex-manifest").string());
  ASSERT_EQ(run(VREX_RULES_COMPILE_PATH, {"-q", "-o", t.file("other"), kOtherSource}).status, 0);
  const std::string other = read_file((install_folder(t.path() / "other") / ".rules.v2").string());
  unsigned char d[32];
  vrex::sha256_bytes(other.data(), other.size(), d);
  const std::size_t line = manifest.find(" .rules.v2\n");
  ASSERT_NE(line, std::string::npos);
  const std::size_t start = manifest.rfind("\nfile ", line) + 1;
  manifest.replace(start, line - start, "file " + std::to_string(other.size()) + " " + vrex::compiler::hex_digest(d));
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);  // installs are sealed read-only
  fs::remove(folder / ".rules.v2");
  t.write(fs::relative(folder / ".rules.v2", t.path()).string(), other);
  fs::remove(folder / ".vrex-manifest");
  t.write(fs::relative(folder / ".vrex-manifest", t.path()).string(), manifest);
  const vrex::testing::DataDirOverride at(data);
  vrex::db::set_trusted_keys_dir_for_tests(keys.c_str());
  EXPECT_NE(vrex_make_global_copy(nullptr), 0) << "a hand-edited signed install loaded";
  vrex_free_global_copy();
  vrex::db::set_trusted_keys_dir_for_tests(t.file("no-keys").c_str());
  EXPECT_EQ(vrex_make_global_copy(nullptr), 0) << "the edited install is whole under its manifest";
  vrex_free_global_copy();
  vrex::db::set_trusted_keys_dir_for_tests(nullptr);
}


// Under trusted keys the file digests stay SHA-256 (the signature covers the manifest, whose
// digests must then stay collision resistant): the compiler's fast list is not used to check
// files, so a signed install whose list gives a wrong fast digest for its database still loads
// that database, which an unsigned load (checking by the list) refuses.
TEST(SignedLoad, FilesAreCheckedBySha256UnderTrustedKeys) {
  TempDir t;
  const fs::path keys = t.path() / "trusted";
  const std::string key = make_key(t.path(), "fleet", keys);
  fs::create_directories(t.path() / "no-keys");
  const fs::path data = t.path() / "data";
  ASSERT_EQ(run(VREX_RULES_COMPILE_PATH, {"-q", "--sign", key, "-o", data.string(), kSource}).status, 0);
  const fs::path folder = install_folder(data);
  std::string error, warning;
  const auto sign = vrex::compiler::load_signer(key, &error, &warning);
  ASSERT_TRUE(sign) << error;

  // What a load checks with: under the keys every opened file by SHA-256, without them by the list.
  auto load = [&](const fs::path &keys_dir, vrex::InstallDigestCounts *counts, Reported *got) {
    const vrex::testing::DataDirOverride at(data);
    vrex::db::set_trusted_keys_dir_for_tests(keys_dir.c_str());
    const int code = vrex_make_global_copy(nullptr);
    const int version = vrex_get_database_version();
    *counts = vrex::install_digest_counts();
    vrex_load_report(collect, got);
    vrex_free_global_copy();
    vrex::db::set_trusted_keys_dir_for_tests(nullptr);
    return code == 0 ? version : -1;
  };
  vrex::InstallDigestCounts n{};
  Reported got;
  EXPECT_EQ(load(keys, &n, &got), 1);
  EXPECT_EQ(n.fast, 0u);
  EXPECT_GE(n.sha256, 2u);  // the database and its index at least
  EXPECT_TRUE(got.reasons.empty());
  got = {};
  EXPECT_EQ(load(t.path() / "no-keys", &n, &got), 1);
  EXPECT_EQ(n.sha256, 0u);
  EXPECT_GE(n.fast, 2u);

  // The list's fast digest of ".rules.v2" made wrong, the list relisted in the manifest and the
  // manifest signed again: the install is whole and signed, only its fast digest lies.
  std::string list = read_file((folder / vrex::kFastDigestsName).string());
  const std::size_t line = list.rfind('\n', list.find(" .rules.v2\n")) + 1;  // "checked <size> <xxh> ..."
  const std::size_t xxh = list.find(' ', list.find(' ', line) + 1) + 1;
  list[xxh] = list[xxh] == '0' ? '1' : '0';
  unsigned char d[32];
  vrex::sha256_bytes(list.data(), list.size(), d);
  std::string manifest = read_file((folder / ".vrex-manifest").string());
  const std::size_t at = manifest.find(std::string(" ") + vrex::kFastDigestsName + "\n");
  ASSERT_NE(at, std::string::npos);
  const std::size_t start = manifest.rfind("\nfile ", at) + 1;
  manifest.replace(start, at - start, "file " + std::to_string(list.size()) + " " + vrex::compiler::hex_digest(d));
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);  // installs are sealed read-only
  for (const auto &[name, bytes] : {std::pair<std::string, std::string>{vrex::kFastDigestsName, list},
                                    {".vrex-manifest", manifest}, {vrex::db::kSignatureName, sign(manifest)}}) {
    fs::remove(folder / name);
    t.write(fs::relative(folder / name, t.path()).string(), bytes);
  }
  got = {};
  EXPECT_EQ(load(keys, &n, &got), 1) << "the signed install's database is checked by SHA-256";
  EXPECT_EQ(n.fast, 0u);
  EXPECT_TRUE(got.reasons.empty());
  got = {};
  EXPECT_NE(load(t.path() / "no-keys", &n, &got), 1) << "unsigned checks go by the fast digest";
  EXPECT_NE(std::find(got.reasons.begin(), got.reasons.end(), "manifest digest mismatch"), got.reasons.end());
  // --verify tells the lie too.
  const auto verify = run(VREX_RULES_COMPILE_PATH, {"--verify", data.string()});
  EXPECT_EQ(verify.status, 4);
  EXPECT_EQ(verify.out, "damaged: " + (folder / ".rules.v2").string() + " (XXH3-128 differs from .vrex-manifest.xxh)\n");
}

}  // namespace
