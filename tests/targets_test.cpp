// Target detection against the script directory (real files and symbolic links), the detection
// over the call's parameters, and the mail heuristic.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/model.h"
#include "engine/targets.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace fs = std::filesystem;
using vrex::testing::TempDir;

namespace {

void set_params(const std::vector<std::string> &values) {
  vrex_free_func_params_new();
  for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.c_str(), v.size()), 0);
}

// A heap set of path endings.
struct Targets {
  rev_set set{};
  explicit Targets(const std::vector<std::string> &keys) {
    vrex_initialize_rev_ordered_set(&set, 16, nullptr);
    for (const auto &k : keys) vrex_rev_ordered_set_insert(&set, k.data(), static_cast<uint32_t>(k.size()));
  }
  ~Targets() { vrex_deallocated_rev_ordered_set(&set); }
};

// A root that carries only a target set, made the current model.
struct ModelWithTargets {
  std::vector<unsigned char> root = std::vector<unsigned char>(vrex::kRulesRootSize, 0);
  Targets targets;
  explicit ModelWithTargets(const std::vector<std::string> &keys) : targets(keys) {
    std::memcpy(root.data() + vrex::rules_root_off::target_set, &targets.set, sizeof targets.set);
    vrex::set_current_model(reinterpret_cast<rules_root *>(root.data()));
  }
  ~ModelWithTargets() { vrex::clear_current_model(); }
};

class TargetDetection : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  std::string script;
  void SetUp() override {
    dir.write("var/www/site/index.php", "<?php");
    dir.write("var/www/data/x.txt", "x");
    fs::create_symlink(root / "var/www/data/x.txt", root / "var/www/site/alias");
    set_script((root / "var/www/site/index.php").string());
  }
  void set_script(const std::string &name) {
    script = name;
    vrex_set_cur_php_fname(script.c_str(), nullptr, 1);
  }
  int detect(const char *path, const std::vector<std::string> &keys) {
    Targets t(keys);
    return vrex_target_detection_by_map_reverse(path, &t.set);
  }
};

TEST_F(TargetDetection, ResolvedFileOrItsDirectoryIsATarget) {
  struct Case {
    const char *path;
    std::vector<std::string> keys;
    int expected;
  };
  const std::string abs_file = (root / "var/www/data/x.txt").string();
  const Case cases[] = {
      {"../data/x.txt", {"/data/x.txt"}, 1},
      {"../data/x.txt", {"x.txt"}, 1},
      {"../data/x.txt", {"/var/www/data"}, 1},  // through the file's directory
      {"../data/x.txt", {"/data/y.txt"}, 0},
      {"../data/x.txt", {"/var/www"}, 0},       // only the file and its own directory count
      {"../data/x.txt", {"../data/x.txt"}, 0},  // the raw text is not what is compared
      {abs_file.c_str(), {"/data/x.txt"}, 1},
      {"alias", {"/data/x.txt"}, 1},            // a link is taken by its real path
      {"alias", {"/site/alias"}, 0},
      {"alias", {"/site"}, 0},
      {"./../data/", {"/www/data"}, 1},         // a directory itself
  };
  for (const auto &c : cases) {
    EXPECT_EQ(detect(c.path, c.keys), c.expected) << c.path << " against " << c.keys[0];
  }
}

// A file that does not exist yet is compared at the real path it would be created at: its deepest
// existing ancestor resolved, the rest folded, whatever form names it.
TEST_F(TargetDetection, PathNotCreatedYetIsComparedInItsCanonicalForm) {
  fs::create_symlink(root / "var/www/data", root / "var/www/lnk");
  const std::string created = (root / "var/www/nope/y.txt").string();
  for (const char *form : {"../nope/y.txt", "../nope//y.txt", "../nope/./y.txt", "../x/../nope/y.txt",
                           "./../nope/y.txt/", created.c_str()}) {
    EXPECT_EQ(detect(form, {"/www/nope/y.txt"}), 1) << form;
    EXPECT_EQ(detect(form, {"/var/www/nope"}), 1) << form;  // through the directory it would be in
    EXPECT_EQ(detect(form, {"../nope"}), 0) << form;        // the raw text is not compared
  }
  EXPECT_EQ(detect("../lnk/new.txt", {"/www/data/new.txt"}), 1);  // an existing link is followed
  EXPECT_EQ(detect("../lnk/new.txt", {"/www/lnk/new.txt"}), 0);
  EXPECT_EQ(detect("y.txt", {"/var/www/site/y.txt"}), 1);
}

TEST_F(TargetDetection, ScriptWithoutSlashResolvesAgainstRoot) {
  set_script("index.php");
  EXPECT_EQ(detect("etc", {"/etc"}), 1);
  EXPECT_EQ(detect("etc/passwd", {"/etc/passwd"}), 1);
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  EXPECT_EQ(detect("etc", {"/etc"}), 1);
}

TEST_F(TargetDetection, NullPathOrSetIsNoTarget) {
  Targets t({""});  // the empty key is an ending of every text
  EXPECT_EQ(vrex_target_detection_by_map_reverse("../data/x.txt", &t.set), 1);
  EXPECT_EQ(vrex_target_detection_by_map_reverse(nullptr, &t.set), 0);
  EXPECT_EQ(vrex_target_detection_by_map_reverse("../data/x.txt", nullptr), 0);
}

TEST_F(TargetDetection, OverParametersNeedsAModelAndLongEnoughValues) {
  set_params({"../data/x.txt"});
  EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 0);  // no model loaded

  ModelWithTargets model({"/data/x.txt", "abcd"});
  EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 1);
  set_params({"short", "abcd", "../data/x.txt"});
  EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 1);
  set_params({"abcd"});  // four bytes: never a target, although its text is a key
  EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 0);
  set_params({"xabcd"});
  EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 1);
  // A slot beyond the count still holds "../data/x.txt" from before.
  set_params({"zzzzz", "zzzzz", "../data/x.txt"});
  set_params({"zzzzz", "zzzzz"});
  EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 0);
  set_params({});
  EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 0);
}

TEST(MailHeuristic, FunctionsAndPorts) {
  struct Case {
    const char *function;
    std::vector<std::string> params;
    int expected;
  };
  const Case cases[] = {
      {"mail", {}, 1},
      {"Mail", {}, 0},
      {"mailx", {}, 0},
      {"fsockopen", {"smtp.example", "25"}, 1},
      {"pfsockopen", {"smtp.example", " \t587"}, 1},
      {"fsockopen", {"smtp.example", "+465"}, 1},
      {"fsockopen", {"smtp.example", "25abc"}, 1},
      {"fsockopen", {"smtp.example", "2525"}, 0},
      {"fsockopen", {"smtp.example", "-25"}, 0},
      {"fsockopen", {"smtp.example", ""}, 0},
      {"fsockopen", {"25"}, 0},
      {"FSOCKOPEN", {"smtp.example", "25"}, 0},
      {"stream_socket_client", {"smtp.example:587"}, 1},
      {"stream_socket_client", {"smtp.example:465/x"}, 1},
      // The port is the number after the last ':' of the authority, behind any scheme.
      {"stream_socket_client", {"tcp://smtp.example:587"}, 1},
      {"stream_socket_client", {"ssl://smtp.example:465"}, 1},
      {"stream_socket_client", {"tls://smtp.example:25/"}, 1},
      {"stream_socket_client", {"tcp://smtp.example:80"}, 0},
      {"stream_socket_client", {"tcp://smtp.example"}, 0},
      {"stream_socket_client", {"tcp://smtp.example/x:25"}, 0},  // after the authority
      {"stream_socket_client", {"smtp.example:80/x:25"}, 0},
      {"stream_socket_client", {"tcp://smtp.example:25/x:80"}, 1},
      {"stream_socket_client", {"[::1]:25"}, 1},
      {"stream_socket_client", {"tcp://[::1]:587"}, 1},
      {"stream_socket_client", {"tcp://[::25]:80"}, 0},  // the host's own colons are not the port
      {"stream_socket_client", {"[::25]"}, 0},
      {"stream_socket_client", {"[::1"}, 0},
      {"stream_socket_client", {"unix:///var/run/smtp:25"}, 0},
      {"stream_socket_client", {"smtp.example"}, 0},
      {"stream_socket_client", {""}, 0},
      {"stream_socket_client", {}, 0},
      {"stream_socket_client", {std::string(252, 'a') + ":25"}, 1},  // ends at byte 255
      {"stream_socket_client", {std::string(253, 'a') + ":25"}, 0},  // only ":2" in the first 255
      {"socket_connect", {"sock", "192.0.2.1", "25"}, 1},
      {"socket_connect", {"sock", "192.0.2.1", "465"}, 1},
      {"socket_connect", {"sock", "25"}, 0},
      {"socket_connect", {"sock", "192.0.2.1", "80"}, 0},
      {"file_get_contents", {"smtp.example:25"}, 0},
  };
  for (const auto &c : cases) {
    set_params(c.params);
    EXPECT_EQ(vrex_check_mail_heuristic(c.function), c.expected)
        << c.function << " with " << (c.params.empty() ? "no parameters" : c.params.back());
  }
  EXPECT_EQ(vrex_check_mail_heuristic(nullptr), 0);
}

TEST(MailHeuristic, IgnoresSlotsBeyondTheCount) {
  set_params({"smtp.example", "25"});
  EXPECT_EQ(vrex_check_mail_heuristic("fsockopen"), 1);
  set_params({"smtp.example"});
  EXPECT_EQ(vrex_check_mail_heuristic("fsockopen"), 0);
  set_params({"sock", "192.0.2.1", "25"});
  set_params({"sock", "192.0.2.1"});
  EXPECT_EQ(vrex_check_mail_heuristic("socket_connect"), 0);
}

}  // namespace
