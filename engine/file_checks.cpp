#include "engine/file_checks.h"

#include <fcntl.h>
#include <libgen.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "context/config.h"
#include "context/params.h"
#include "context/script.h"
#include "util/path_utils.h"
#include "util/strings.h"

namespace {

constexpr std::size_t kPathCap = 4096;
constexpr int kCommonRecognizer = 4;
constexpr std::uint32_t kReadRuleFirst = 80000;
constexpr std::uint32_t kReadRuleLast = 119999;

}  // namespace

namespace vrex {

bool has_danger_mark(int fd, const char *path, std::size_t len) {
  char name[kSha256HexLen + 1];
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(path), len, name);
  name[kSha256HexLen] = '\0';
  struct stat st;
  return fstatat(fd, name, &st, 0) == 0;
}

namespace {

// The directory that names are taken against: dirname of a copy of script (in copy, kPathCap bytes).
const char *script_dir(const char *script, char *copy) {
  copy_cut(copy, kPathCap, script);
  return dirname(copy);
}

// Whether name, taken against dir, is danger-marked itself or through one level of symbolic link.
bool marked_from_dir(const char *name, const char *dir, int fd) {
  char abs[kPathCap] = {};
  if (vrex_realpath_local(name, dir, abs, static_cast<int>(kPathCap)) == nullptr) return false;
  const std::size_t abs_length = std::strlen(abs);
  if (has_danger_mark(fd, abs, abs_length)) return true;

  // A file not written yet: its mark names the canonical path it would be created at.
  struct stat st;
  if (lstat(abs, &st) != 0) {
    char canon[kPathCap];
    std::size_t canon_length = 0;
    return canonical_new_path(abs, "", canon, &canon_length) &&
           (canon_length != abs_length || std::memcmp(canon, abs, abs_length) != 0) &&
           has_danger_mark(fd, canon, canon_length);
  }
  // One level of symbolic link: the mark may name the link's target.
  if (!S_ISLNK(st.st_mode)) return false;
  char target[kPathCap];
  const ssize_t n = readlink(abs, target, kPathCap - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  if (target[0] == '/') return has_danger_mark(fd, target, static_cast<std::size_t>(n));

  // A relative target is taken against the link's path cut at its last "/" ("/" when it has none).
  char link_dir[kPathCap] = {};
  std::memcpy(link_dir, abs, abs_length);
  char *slash = std::strrchr(link_dir, '/');
  if (slash != nullptr) {
    *slash = '\0';
  } else {
    link_dir[0] = '/';
    link_dir[1] = '\0';
  }
  char resolved[kPathCap] = {};
  if (vrex_realpath_local(target, link_dir, resolved, static_cast<int>(kPathCap)) == nullptr) return false;
  return has_danger_mark(fd, resolved, std::strlen(resolved));
}

}  // namespace

bool some_param_marked_as_danger() {
  const int fd = malware_dir_fd();
  if (fd < 0) return false;
  // The script's directory is taken once for all the parameters.
  char script_copy[kPathCap];
  const char *dir = script_dir(current_script_name(), script_copy);
  const int n = param_count();
  for (int i = 0; i < n; ++i) {
    if (param_length(i) > 0 && marked_from_dir(param_value(i), dir, fd)) return true;
  }
  return false;
}

bool second_param_is_read_mode() {
  if (param_count() < 2) return false;
  const char *mode = param_value(1);
  const std::int32_t n = param_length(1);
  return (n == 1 && mode[0] == 'r') || (n == 2 && mode[0] == 'r' && mode[1] == 'b');
}

}  // namespace vrex

extern "C" {

VREX_API void vrex_make_sha256_ex(const unsigned char *data, size_t length, char *out) {
  static const char kDigits[] = "0123456789abcdef";
  // The digest context lives on the stack: the one-shot SHA256() of the crypto library fetches an
  // algorithm object and allocates on every call, and this runs on every hooked call with a path.
  unsigned char md[SHA256_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, length);
  SHA256_Final(md, &ctx);
#pragma GCC diagnostic pop
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 0xF];
  }
}

VREX_API int vrex_check_if_file_marked_as_danger(const char *name, const char *script, int fd) {
  if (fd < 0) return 0;
  char script_copy[kPathCap];
  return vrex::marked_from_dir(name, vrex::script_dir(script, script_copy), fd) ? 1 : 0;
}

VREX_API int vrex_precheck_params_for_inclusion_rinit(const char *file) {
  if (vrex::malware_dir_path() == nullptr || file == nullptr) return 0;
  if (std::strstr(file, "index.php") != nullptr) return 0;
  return vrex_check_if_file_marked_as_danger(file, file, vrex::malware_dir_fd()) != 0 ? 1 : 0;
}

VREX_API int vrex_check_null_file_size(const char *file) {
  if (file == nullptr || file[0] == '\0') return 1;
  char base[kPathCap] = {};
  const char *script = vrex::current_script_name();
  const char *slash = std::strrchr(script, '/');
  if (slash != nullptr) {
    const std::size_t n = static_cast<std::size_t>(slash - script);
    std::memcpy(base, script, n < kPathCap - 1 ? n : kPathCap - 1);
  }
  char real[kPathCap] = {};
  const char *probe = vrex_translate_to_real_path(file, base, real, static_cast<int>(kPathCap)) == 0 ? real : file;
  struct stat st;
  if (stat(probe, &st) != 0) return 1;
  return st.st_size == 0 ? 1 : 0;
}

VREX_API int vrex_check_open_read(const char *function, const void *ignored, int recognizer, uint32_t rule_id) {
  if (recognizer != kCommonRecognizer || rule_id < kReadRuleFirst || rule_id > kReadRuleLast ||
      function == nullptr)
    return 0;
  if (std::strcmp(function, "file_get_contents") == 0) return 1;
  if (std::strcmp(function, "fopen") != 0) return 0;
  if (vrex::param_count() <= 1) return 0;
  const std::int32_t len = vrex::param_length(1);
  if (len != 1 && len != 2) return 0;
  const char *mode = vrex::param_value(1);
  if (mode[0] != 'r' && mode[0] != 'R') return 0;
  return len == 2 && mode[1] == '+' ? 0 : 1;
}

}  // extern "C"
