// Configuration file, guarded environment lookup, malware directory, test flag, debug log and the
// per-thread RCE logger mode.
#include "context/config.h"

#include <vrex/vrex.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared-storage/map.h"

namespace vrex {
namespace {

// Process-wide state of the module. Its resets: vrex_free_internal_config for the configuration,
// vrex_set_malware_directory_config(NULL) for the malware directory.
struct ConfigState {
  map internal_config{};  // key text -> value text (each value stored with its terminator)
  const char *malware_dir_path = nullptr;
  // Owned here: vrex_set_malware_directory_config closes it before opening another.
  int malware_dir_fd = -1;
  int test_env_flag = 0;
};
ConfigState g_config;

// Per thread: whether a remote-code-execution match is being logged.
thread_local int g_rce_logger_mode = 0;

// Takes an unsigned char because isalnum is undefined for negative values other than EOF.
bool is_env_value_byte(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// The copy comes from malloc and belongs to the caller; NULL when the allocation fails.
char *copy_text(const char *text) {
  const std::size_t n = std::strlen(text);
  auto *out = static_cast<char *>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

// One line (or piece of a long line) of the configuration file.
void read_config_line(char *line) {
  if (line[0] == '\n' || line[0] == '\0') return;
  char *eq = nullptr;
  // Stops at the first '=', so a value may contain more of them: "a=b=c" gives key "a" and value
  // "b=c". A line without '=' is dropped.
  for (char *p = line; *p != '\0' && *p != '\n'; ++p) {
    if (*p == '=') {
      eq = p;
      break;
    }
  }
  if (eq == nullptr) return;
  *eq = '\0';
  char *key = vrex_my_strtrim(line);
  char *value = vrex_my_strtrim(eq + 1);
  if (key != nullptr && value != nullptr) {
    // Removing first lets a longer value replace a shorter one (a node is never resized).
    map_remove_(&g_config.internal_config, key);
    map_set_(&g_config.internal_config, key, value, static_cast<std::int32_t>(std::strlen(value) + 1));
  }
  // free accepts NULL, so this also covers the case where just one of the two trims gave a string.
  std::free(key);
  std::free(value);
}

}  // namespace

const char *malware_dir_path() { return g_config.malware_dir_path; }
int malware_dir_fd() { return g_config.malware_dir_fd; }
bool rce_logger_on() { return g_rce_logger_mode == 1; }

}  // namespace vrex

extern "C" {

// The old configuration is dropped before the file is opened, so a file that cannot be opened
// leaves an empty one. The result is 0 in that case too. The line buffer is static, so calls must
// not overlap.
VREX_API int vrex_read_internal_config(const char *path) {
  map_deinit_(&vrex::g_config.internal_config);
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  static char line[vrex::kConfigLineBuffer];
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, sizeof line, f) == nullptr) break;
    vrex::read_config_line(line);
  }
  std::fclose(f);
  return 0;
}

VREX_API const char *vrex_get_config_key(const char *key) {
  return static_cast<const char *>(vrex::map_lookup(&vrex::g_config.internal_config, key));
}

VREX_API void vrex_free_internal_config(void) { map_deinit_(&vrex::g_config.internal_config); }

// Returns a malloc copy that the caller frees, or NULL. An unset or empty variable, or one with a
// byte outside letters, digits, '-' and '_', gives way to the fallback: "a/b" is refused for its
// '/'. The fallback itself is not checked byte by byte.
VREX_API char *vrex_getenv(const char *name, const char *fallback) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const char *value = std::getenv(name);
  if (value != nullptr && value[0] != '\0') {
    bool clean = true;
    for (const char *p = value; *p != '\0'; ++p) {
      if (!vrex::is_env_value_byte(static_cast<unsigned char>(*p))) {
        clean = false;
        break;
      }
    }
    if (clean) return vrex::copy_text(value);
  }
  if (fallback != nullptr && fallback[0] != '\0') return vrex::copy_text(fallback);
  return nullptr;
}

// The path pointer is kept, so the host must keep the text alive until it sets another. It stays
// set even if the open fails; malware_dir_fd() is then -1 while malware_dir_path() is not NULL.
VREX_API void vrex_set_malware_directory_config(const char *path) {
  vrex::g_config.malware_dir_path = path;
  if (vrex::g_config.malware_dir_fd >= 0) close(vrex::g_config.malware_dir_fd);
  vrex::g_config.malware_dir_fd = -1;
  if (path == nullptr || path[0] == '\0') return;
  // O_DIRECTORY makes the open fail for anything but a directory.
  vrex::g_config.malware_dir_fd = open(path, O_RDONLY | O_DIRECTORY);
}

VREX_API void vrex_check_test_enabled(void) { vrex::g_config.test_env_flag = 0; }

VREX_API int vrex_is_test_env_enabled(void) { return vrex::g_config.test_env_flag; }

VREX_API int vrex_write_debug_log(const char *path, int mode, const char *format, ...) {
  char name[vrex::kDebugLogNameCap];
  std::snprintf(name, sizeof name, "%s.%d", path, static_cast<int>(getpid()));
  FILE *f = std::fopen(name, "a");
  if (f == nullptr) return 0;
  char text[vrex::kDebugLogTextCap];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (mode == VREX_LOG_LINE || mode == VREX_LOG_LINE_START) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // "[SECONDS.MILLIS] ", the milliseconds always in three digits so that stamps sort and read as
    // decimal fractions.
    std::fprintf(f, mode == VREX_LOG_LINE ? "[%lld.%03lld] %s\n" : "[%lld.%03lld] %s",
                 static_cast<long long>(tv.tv_sec), static_cast<long long>(tv.tv_usec / 1000), text);
  } else {
    std::fprintf(f, "%s%s", text, mode == VREX_LOG_CONTINUE ? "" : "\n");
  }
  std::fclose(f);
  return 0;
}

// Needed between checks: a matching parameter pattern may switch the mode on, and the parameter
// check does not switch it off.
VREX_API void vrex_reset_logger_rce(void) { vrex::g_rce_logger_mode = 0; }

VREX_API void vrex_set_logger_rce(void) { vrex::g_rce_logger_mode = 1; }

VREX_API int vrex_is_rce_logger_log_mode(void) { return vrex::g_rce_logger_mode == 1 ? 1 : 0; }

}  // extern "C"
