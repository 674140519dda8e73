#include "engine/targets.h"

#include <cstdlib>
#include <cstring>

#include "context/params.h"
#include "context/script.h"
#include "db/model.h"
#include "shared-storage/rev_set.h"
#include "util/path_utils.h"
#include "util/strings.h"

namespace vrex {
namespace {

constexpr int kMinTargetParamLength = 5;
constexpr std::size_t kSocketAddressScan = 255;

// Because length bounds the text, a shorter one tests a parent directory without copying: for
// "/var/www/up/a.php", length 11 tests "/var/www/up".
bool ends_with_target(const rev_set *targets, const char *text, std::size_t length) {
  return vrex_rev_ordered_find_partial(targets, text, static_cast<std::uint32_t>(length)) != kRevSetNone;
}

// Detection with the script directory already taken.
bool is_target(const char *path, const char *dir, const rev_set *targets) {
  char buffer[kResolveCap];
  std::size_t length = 0;
  // The result may point into buffer or be path itself, so it must not outlive either.
  const char *resolved = resolve_against(path, dir, buffer, &length);
  if (ends_with_target(targets, resolved, length)) return true;
  // The file's directory: the resolved path up to its last "/".
  const char *slash = std::strrchr(resolved, '/');
  return slash != nullptr && ends_with_target(targets, resolved, static_cast<std::size_t>(slash - resolved));
}

// A port as strtol reads it (leading white space, optional sign, digits up to the first other byte).
bool is_mail_port(const char *text) {
  // "587abc" reads as 587; text without leading digits reads as 0 and matches no port.
  const long port = std::strtol(text, nullptr, 10);
  return port == 25 || port == 587 || port == 465;
}

// The port text of a socket address "[scheme://]authority[/...]": what follows the last ':' of the
// authority, or the ':' right after a bracketed IPv6 host ("[::1]:25"). NULL when it has none.
const char *address_port(const char *address) {
  const char *start = address;
  if (const char *scheme = std::strstr(address, "://")) start = scheme + 3;
  const char *end = std::strchr(start, '/');
  if (end == nullptr) end = start + std::strlen(start);
  if (*start == '[') {
    const char *close = static_cast<const char *>(std::memchr(start, ']', static_cast<std::size_t>(end - start)));
    return close != nullptr && close + 1 < end && close[1] == ':' ? close + 2 : nullptr;
  }
  const char *colon = nullptr;
  for (const char *p = start; p < end; ++p)
    if (*p == ':') colon = p;
  return colon != nullptr ? colon + 1 : nullptr;
}

bool param_present(int slot) { return param_length(slot) > 0; }

}  // namespace

}  // namespace vrex

extern "C" {

int vrex_target_detection_by_map_reverse(const char *path, const rev_set *targets) {
  if (path == nullptr || targets == nullptr) return 0;
  char dir[vrex::kResolveCap];
  vrex::script_directory(dir);
  return vrex::is_target(path, dir, targets) ? 1 : 0;
}

int vrex_target_fpa_postivie_detection_by_map_reverse(void) {
  const rev_set *targets = vrex::current_target_set();
  if (targets == nullptr || vrex::param_count() <= 0) return 0;
  char dir[vrex::kResolveCap];
  bool have_dir = false;
  const int n = vrex::param_count();
  for (int i = 0; i < n; ++i) {
    if (vrex::param_length(i) < vrex::kMinTargetParamLength) continue;
    // The directory is taken once, at the first parameter long enough to test, and reused for the
    // later ones.
    if (!have_dir) {
      vrex::script_directory(dir);
      have_dir = true;
    }
    if (vrex::is_target(vrex::param_value(i), dir, targets)) return 1;
  }
  return 0;
}

int vrex_check_mail_heuristic(const char *function) {
  if (function == nullptr) return 0;
  const std::int32_t count = vrex::param_count();
  if (std::strcmp(function, "mail") == 0) return 1;
  if (std::strcmp(function, "fsockopen") == 0 || std::strcmp(function, "pfsockopen") == 0) {
    return count >= 2 && vrex::param_present(1) && vrex::is_mail_port(vrex::param_value(1)) ? 1 : 0;
  }
  if (std::strcmp(function, "stream_socket_client") == 0) {
    if (count < 1 || !vrex::param_present(0)) return 0;
    // Only the first 255 bytes of the address are looked at.
    char address[vrex::kSocketAddressScan + 1];
    vrex::copy_cut(address, sizeof address, vrex::param_value(0));
    const char *port = vrex::address_port(address);
    return port != nullptr && vrex::is_mail_port(port) ? 1 : 0;
  }
  if (std::strcmp(function, "socket_connect") == 0) {
    return count >= 3 && vrex::param_present(2) && vrex::is_mail_port(vrex::param_value(2)) ? 1 : 0;
  }
  return 0;
}

}  // extern "C"
