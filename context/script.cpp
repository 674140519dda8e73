// The current script and the saved server environment.
#include "context/script.h"

#include <vrex/vrex.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/params.h"
#include "shared-storage/map.h"
#include "util/path_utils.h"
#include "util/strings.h"

extern char **environ;

namespace vrex {
namespace {

char g_current_script_name[kScriptNameCap];
std::uint64_t g_current_script_length = 0;
const void *g_current_script_source = nullptr;
const void *g_current_script_whitelist = nullptr;
// Counts every change of the current script (set anew or cleared), so that lookups cached for one
// script never answer for the next one, even when the host reuses the same name buffer.
std::uint64_t g_current_script_serial = 0;

value_list g_server_environment{};

constexpr int kEnvEntryCap = 1024;
constexpr std::size_t kEnvReadStart = 4096;

// The saved variable names as a 37-slot perfect-hash table (slot = hash of the name).
constexpr int kEnvSlots = 37;
constexpr unsigned kEnvNameMin = 9;
constexpr unsigned kEnvNameMax = 20;

struct EnvName {
  const char *text;
  unsigned length;
};

constexpr EnvName make_env_name(const char *text) {
  unsigned n = 0;
  while (text[n] != '\0') ++n;
  return {text, n};
}

constexpr EnvName kEnvTable[kEnvSlots] = {
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    make_env_name("HTTP_HOST"),            // 10
    make_env_name("SERVER_NAME"),          // 11
    make_env_name("SERVER_PORT"),          // 12
    make_env_name("REMOTE_ADDR"),          // 13
    make_env_name("REQUEST_SCHEME"),       // 14
    make_env_name("SCRIPT_URI"),           // 15
    make_env_name("SCRIPT_NAME"),          // 16
    {},
    make_env_name("PHPE_SCRIPT_URI"),      // 18
    make_env_name("PHPE_DOCUMENT_ROOT"),   // 19
    {},
    make_env_name("HTTP_REPEATER_HASH"),   // 21
    make_env_name("HTTP_TEST_SUITE"),      // 22
    make_env_name("SCRIPT_FILENAME"),      // 23
    {},
    make_env_name("DOCUMENT_ROOT"),        // 25
    make_env_name("REQUEST_URI"),          // 26
    make_env_name("PHPE_REQUEST_METHOD"),  // 27
    make_env_name("PHPE_REQUEST_URI"),     // 28
    make_env_name("PHPE_REQUEST_SCHEME"),  // 29
    make_env_name("REQUEST_METHOD"),       // 30
    {}, {},
    make_env_name("PHPE_SERVER_NAME"),     // 33
    make_env_name("QUERY_STRING"),         // 34
    make_env_name("HTTP_JENKINS_JOB"),     // 35
    {},
};

// Weights of the name bytes that feed the hash; 37 for any byte that no saved name has there.
constexpr unsigned env_weight(unsigned char c) {
  switch (c) {
    case 'A': case 'D': case 'I': case 'N': return 15;
    case 'U': return 7;
    case 'O': return 6;
    case 'C': case 'S': return 5;
    case 'J': case 'M': return 3;
    case 'R': return 2;
    case 'T': case '_': return 1;
    case 'E': case 'H': return 0;
    default: return 37;
  }
}

// The table's copy of the name name[0, n) when it is one of the saved names, else NULL.
// name must have n readable bytes.
const char *env_lookup(const char *name, unsigned n) {
  if (n < kEnvNameMin || n > kEnvNameMax) return nullptr;
  const auto *b = reinterpret_cast<const unsigned char *>(name);
  unsigned hash = n + env_weight(b[1]);
  if (n >= 11) hash += env_weight(b[10]);
  if (n >= 14) hash += env_weight(b[13]);
  if (hash >= kEnvSlots) return nullptr;
  const EnvName &slot = kEnvTable[hash];
  if (slot.text == nullptr || slot.length != n || std::memcmp(slot.text, name, n) != 0)
    return nullptr;
  return slot.text;
}

// Offset of the first "=" within the first n bytes of text, or n; stops at a NUL, reported
// through *has_nul, so that nothing past the text's terminator is read.
unsigned env_name_length(const char *text, unsigned n, bool stop_at_eq, bool *has_nul) {
  *has_nul = false;
  for (unsigned i = 0; i < n; ++i) {
    if (text[i] == '\0') {
      *has_nul = true;
      return i;
    }
    if (stop_at_eq && text[i] == '=') return i;
  }
  return n;
}

// Appends one entry text[0, len) when its name (up to the first "=") is saved.
void save_env_entry(const char *text, std::size_t len) {
  const void *eq = std::memchr(text, '=', len);
  const std::size_t name_len = eq != nullptr ? static_cast<std::size_t>(static_cast<const char *>(eq) - text) : len;
  if (name_len > kEnvNameMax || env_lookup(text, static_cast<unsigned>(name_len)) == nullptr) return;
  const int limit = len > kEnvEntryCap ? kEnvEntryCap : static_cast<int>(len);
  value_list_append(&g_server_environment, text, len, nullptr, limit);
}

void clear_script() {
  g_current_script_name[0] = '\0';
  g_current_script_length = 0;
  g_current_script_source = nullptr;
  ++g_current_script_serial;
}

}  // namespace

const char *current_script_name() { return g_current_script_name; }
std::uint64_t current_script_length() { return g_current_script_length; }
const void *current_script_source() { return g_current_script_source; }
const void *current_script_whitelist() { return g_current_script_whitelist; }
std::uint64_t current_script_serial() { return g_current_script_serial; }
void clear_current_script_whitelist() { g_current_script_whitelist = nullptr; }

void add_saved_env_entries(const char *data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    const void *nul = std::memchr(data + pos, '\0', size - pos);
    const std::size_t end = nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - data) : size;
    save_env_entry(data + pos, end - pos);
    pos = end + 1;
  }
}

bool add_saved_env_entries_from_file(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::size_t cap = kEnvReadStart;
  std::size_t size = 0;
  auto *buf = static_cast<char *>(std::malloc(cap));
  bool ok = buf != nullptr;
  while (ok) {
    const std::size_t got = std::fread(buf + size, 1, cap - size, f);
    size += got;
    if (size < cap) break;
    if (cap > SIZE_MAX / 2) {
      ok = false;
      break;
    }
    auto *grown = static_cast<char *>(std::realloc(buf, cap * 2));
    if (grown == nullptr) {
      ok = false;
      break;
    }
    buf = grown;
    cap *= 2;
  }
  std::fclose(f);
  if (ok) add_saved_env_entries(buf, size);
  std::free(buf);
  return ok;
}

bool set_current_script(const char *name, int force) {
  if (name == nullptr) {
    clear_script();
    g_current_script_whitelist = nullptr;
    return false;
  }
  const bool is_set = g_current_script_name[0] != '\0';
  if (name[0] == '[') {
    if (force != 0 && is_set) {
      clear_script();
      g_current_script_whitelist = nullptr;
    }
    return false;
  }
  if (force == 0 && is_set && std::strcmp(g_current_script_name, name) == 0) return false;
  g_current_script_source = name;
  ++g_current_script_serial;
  // Names of 4096 bytes or more are cut to the 4095 that fit.
  copy_cut(g_current_script_name, kScriptNameCap, name);
  vrex_extract_correct_php_script_name(g_current_script_name);
  g_current_script_length = strnlen(g_current_script_name, kScriptNameCap);
  g_current_script_whitelist = nullptr;
  return true;
}

void set_current_script_whitelist(const void *entry) { g_current_script_whitelist = entry; }

void script_directory(char *out) {
  copy_cut(out, kResolveCap, current_script_name());
  char *slash = std::strrchr(out, '/');
  if (slash != nullptr) {
    *slash = '\0';
  } else {
    out[0] = '/';
    out[1] = '\0';
  }
}

}  // namespace vrex

extern "C" {

VREX_API void vrex_extract_correct_php_script_name(char *name) {
  char *colon = std::strchr(name, ':');
  if (colon == nullptr) return;
  *colon = '\0';
  const std::size_t len = static_cast<std::size_t>(colon - name);
  std::size_t start = len;  // the tail is name[start, len)
  while (start > 0) {
    const char c = name[start - 1];
    if (c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9'))
      --start;
    else
      break;
  }
  if (start == len || start == 0) return;
  if (name[start] == '(') name[start] = '\0';
}

VREX_API void vrex_free_cur_php_fname(void) { vrex::clear_script(); }

VREX_API const char *vrex_get_cur_php_fname(void) { return vrex::g_current_script_name; }

VREX_API void vrex_init_global_server(void) {
  vrex::value_list_clear(&vrex::g_server_environment);
  if (environ != nullptr) {
    for (char **entry = environ; *entry != nullptr; ++entry)
      vrex::save_env_entry(*entry, std::strlen(*entry));
    return;
  }
  vrex::add_saved_env_entries_from_file("/proc/self/environ");
}

VREX_API void vrex_init_global_server_no_env(void) {
  vrex::value_list_clear(&vrex::g_server_environment);
}

VREX_API void vrex_add_value_to_global_server(const char *text, int limit) {
  vrex::value_list_append_text(&vrex::g_server_environment, text, nullptr, limit);
}

VREX_API void vrex_clean_global_server(void) { vrex::value_list_clear(&vrex::g_server_environment); }

VREX_API value_list *vrex_get_global_server(void) { return &vrex::g_server_environment; }

VREX_API int vrex_need_save_env_variable(const char *entry, int length) {
  if (entry == nullptr || length <= 0) return 0;
  bool has_nul = false;
  const unsigned n = vrex::env_name_length(entry, static_cast<unsigned>(length), true, &has_nul);
  if (has_nul) return 0;  // a name with a NUL byte in it is none of the saved names
  return vrex::env_lookup(entry, n) != nullptr ? 1 : 0;
}

VREX_API const char *vrex_env_filter_check(const char *name, unsigned length) {
  if (name == nullptr) return nullptr;
  bool has_nul = false;
  const unsigned n = vrex::env_name_length(name, length, false, &has_nul);
  if (has_nul) return nullptr;
  return vrex::env_lookup(name, n);
}

VREX_API uint8_t vrex_env_gencrc(const char *text) {
  std::uint8_t crc = 0xFF;
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
    crc ^= *p;
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return crc;
}

}  // extern "C"
