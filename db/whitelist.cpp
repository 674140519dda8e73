// Rules whitelist files (versions 3 and 4): read whole into one reusable buffer, entries used in
// place with their identifiers sorted once in descending order, so a lookup is a binary search.
#include "db/whitelist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vrex/vrex.h>

#include "context/script.h"
#include "db/model.h"
#include "shared-storage/map.h"
#include "util/bytes.h"

// Exported with the visibility of their declarations in vrex.h.
const char STR_WL_CORRUPTED[] = "warning: rules whitelist file might be corrupted\n";
const char STR_WL_INCOMPATIBLE[] = "error: incompatible rules whitelist file %lu\n";

namespace vrex {

namespace {

// Process-wide state of the module. Resets: vrex_free_rules_whitelist for the loaded entries (on
// every release), vrex_free_wl_buffer for a grown file buffer.
struct WhitelistState {
  unsigned char builtin_buffer[kWlBuiltinCapacity];
  unsigned char *buffer = builtin_buffer;  // the file as read; entries point into it
  std::uint32_t capacity = kWlBuiltinCapacity;
  std::uint32_t version = kWlVersion3;
  const unsigned char *global = nullptr;  // the entry that applies to every script, or NULL
  // NUL-terminated copy of the key being stored or removed: a name need not end inside its field.
  char key[65536 + 1];
};
WhitelistState g_wl;

constexpr std::size_t kV4MaxIds = 255;

const char *key_of(const unsigned char *name, std::size_t len) {
  std::memcpy(g_wl.key, name, len);
  g_wl.key[len] = '\0';
  return g_wl.key;
}

bool any_nonzero(const unsigned char *ids, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (load_u32(ids, 4 * i) != 0) return true;
  return false;
}

// Sorts count stored u32 values (possibly unaligned) in place, descending.
void sort_ids(unsigned char *ids, std::size_t count) {
  std::uint32_t tmp[kV4MaxIds > kWlV3IdCount ? kV4MaxIds : kWlV3IdCount];
  for (std::size_t i = 0; i < count; ++i) tmp[i] = load_u32(ids, 4 * i);
  std::qsort(tmp, count, sizeof tmp[0], vrex_wl_item_comp);
  for (std::size_t i = 0; i < count; ++i) store<std::uint32_t>(ids, 4 * i, tmp[i]);
}

// Binary search of id in count stored u32 values sorted in descending order.
bool search_ids(const unsigned char *ids, std::size_t count, std::uint32_t id) {
  std::size_t low = 0, high = count;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    const std::uint32_t v = load_u32(ids, 4 * mid);
    if (v > id)
      low = mid + 1;
    else if (v < id)
      high = mid;
    else
      return true;
  }
  return false;
}

void dump_padding(int d, const unsigned char *ids) {
  if (reinterpret_cast<std::uintptr_t>(ids) % 4 == 0)
    dprintf(d, "# rules padding ok [%p]\n", static_cast<const void *>(ids));
  else
    dprintf(d, "# rules bad padding warning [%p]\n", static_cast<const void *>(ids));
}

// The first nameless entry with an identifier becomes the global list; every other entry goes into
// the map under its name (a later one with the same name replaces the earlier).
void classify(map *wl, const unsigned char *name, std::size_t len, unsigned char *ids, std::size_t count,
              const unsigned char *entry) {
  const bool any = any_nonzero(ids, count);
  if (len == 0 && g_wl.global == nullptr && any) {
    sort_ids(ids, count);
    g_wl.global = entry;
    return;
  }
  if (any) sort_ids(ids, count);
  if (wl != nullptr) map_set_ptr(wl, key_of(name, len), entry);
}

// The readers return why the file is refused, or NULL when its entries were taken.
const char *read_v3(map *wl, std::size_t size, int d) {
  if (size == kWlHeaderSize) return nullptr;  // no entries
  if (size < kWlHeaderSize + kWlV3RecordSize || (size - kWlHeaderSize) % kWlV3RecordSize != 0)
    return "whitelist not whole records";
  const std::size_t n = (size - kWlHeaderSize) / kWlV3RecordSize;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char *rec = g_wl.buffer + kWlHeaderSize + i * kWlV3RecordSize;
    const unsigned char *name = rec + kWlV3Name;
    const std::size_t len = strnlen(reinterpret_cast<const char *>(name), kWlV3NameCap);
    unsigned char *ids = rec + kWlV3Ids;
    if (d >= 0) {
      const int shown = static_cast<int>(len);
      if (!any_nonzero(ids, kWlV3IdCount)) {
        dprintf(d, "\"%.*s\": []\n", shown, reinterpret_cast<const char *>(name));
      } else {
        dprintf(d, "\"%.*s\":\n", shown, reinterpret_cast<const char *>(name));
        dump_padding(d, ids);
        for (std::size_t k = 0; k < kWlV3IdCount; ++k)
          if (load_u32(ids, 4 * k) != 0) dprintf(d, "- %u\n", load_u32(ids, 4 * k));
      }
    }
    classify(wl, name, len, ids, kWlV3IdCount, ids);
  }
  return nullptr;
}

const char *read_v4(map *wl, std::size_t size, int d) {
  std::size_t pos = kWlHeaderSize;
  // An entry fits when its id_count byte lies before the last byte of the data and its
  // identifiers end within the data; reading stops quietly at the first one that does not.
  while (size - pos >= 3) {
    const std::size_t len_field = load_u16(g_wl.buffer, pos);
    const std::size_t count_at = pos + 2 + len_field;
    if (count_at >= size - 1) break;
    const std::size_t count = g_wl.buffer[count_at];
    unsigned char *ids = g_wl.buffer + count_at + 1;
    if (count * 4 > size - (count_at + 1)) break;
    const unsigned char *name = g_wl.buffer + pos + 2;
    const std::size_t len = strnlen(reinterpret_cast<const char *>(name), len_field);
    if (d >= 0) {
      const int shown = static_cast<int>(len);
      if (count == 0) {
        dprintf(d, "\"%.*s\": []\n", shown, reinterpret_cast<const char *>(name));
      } else {
        dprintf(d, "\"%.*s\":\n", shown, reinterpret_cast<const char *>(name));
        dump_padding(d, ids);
        for (std::size_t k = 0; k < count; ++k) dprintf(d, "- %u\n", load_u32(ids, 4 * k));
      }
    }
    classify(wl, name, len, ids, count, g_wl.buffer + count_at);
    pos = count_at + 1 + 4 * count;
  }
  // The entries before a cut one stay in force; the file still counts as damaged.
  return pos == size ? nullptr : "whitelist entry cut short";
}

}  // namespace

const void *global_whitelist() { return g_wl.global; }
std::uint32_t whitelist_version() { return g_wl.version; }
const unsigned char *whitelist_buffer() { return g_wl.buffer; }
std::uint32_t whitelist_buffer_capacity() { return g_wl.capacity; }
bool whitelist_buffer_is_builtin() { return g_wl.buffer == g_wl.builtin_buffer; }

int vrex_wl_item_comp(const void *a, const void *b) {
  const std::uint32_t x = load_u32(a, 0), y = load_u32(b, 0);
  if (x < y) return 1;
  if (x > y) return -1;
  return 0;
}

}  // namespace vrex

using namespace vrex;

// Reads the open file f whole into the buffer and classifies its entries; closes f. Returns why
// the file was refused (in whole or from a cut entry on), or NULL.
static const char *read_whitelist_stream(rules_whitelist *wl, std::FILE *f, int dump_fd) {
  const int d = dump_fd;
  if (d >= 0) dprintf(d, "---\n");
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    std::fclose(f);
    return "unreadable";
  }
  const char *refusal = nullptr;
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  bool usable = true;
  if (size >= g_wl.capacity) {
    // The new buffer is taken before the old one goes: when it cannot be had, nothing is loaded and
    // the current buffer stays in use.
    void *fresh = size <= UINT32_MAX ? std::malloc(size) : nullptr;
    if (fresh == nullptr) {
      usable = false;
      refusal = "whitelist too large to read";
    } else {
      if (g_wl.buffer != g_wl.builtin_buffer) std::free(g_wl.buffer);
      g_wl.buffer = static_cast<unsigned char *>(fresh);
      g_wl.capacity = static_cast<std::uint32_t>(size);
    }
  }
  if (usable) {
    const std::size_t got = std::fread(g_wl.buffer, 1, size, f);
    // A file shorter than its version holds nothing to load.
    if (got >= kWlHeaderSize) {
      g_wl.version = load_u32(g_wl.buffer, 0);
      if (d >= 0) dprintf(d, "# API_VER: %u\n", g_wl.version);
      if (g_wl.version == kWlVersion3)
        refusal = read_v3(wl, got, d);
      else if (g_wl.version == kWlVersion4)
        refusal = read_v4(wl, got, d);
      else
        refusal = "unknown whitelist version";
    } else {
      refusal = got == size ? "whitelist shorter than its version" : "unreadable";
    }
  }
  if (d >= 0) dprintf(d, "...\n");
  std::fclose(f);
  return refusal;
}

VREX_API void vrex_read_whitelist_from_file2(rules_whitelist *wl, const char *path, int dump_fd) {
  if (path == nullptr) return;
  if (std::FILE *f = std::fopen(path, "rb")) read_whitelist_stream(wl, f, dump_fd);
}

const char *vrex::read_whitelist_path(rules_whitelist *wl, const char *path, int dump_fd) {
  std::FILE *f = std::fopen(path, "rb");
  return f != nullptr ? read_whitelist_stream(wl, f, dump_fd) : nullptr;
}

const char *vrex::read_whitelist_fd(rules_whitelist *wl, int fd, int dump_fd) {
  if (std::FILE *f = fdopen(fd, "rb")) return read_whitelist_stream(wl, f, dump_fd);
  close(fd);
  return "unreadable";
}

VREX_API void vrex_read_whitelist_from_file(rules_whitelist *wl, const char *path) {
  vrex_read_whitelist_from_file2(wl, path, -1);
}

VREX_API int vrex_is_file_white_listed(uint32_t rule_id) {
  const auto *f = static_cast<const unsigned char *>(current_script_whitelist());
  const unsigned char *g = g_wl.global;
  if (g_wl.version == kWlVersion3) {
    if (f != nullptr) {
      if (load_u32(f, 0) == 0) return 1;  // the entry lists no rule: the whole script is exempt
      if (search_ids(f, kWlV3IdCount, rule_id)) return 1;
    }
    if (g != nullptr && search_ids(g, kWlV3IdCount, rule_id)) return 1;
    return 0;
  }
  if (g_wl.version == kWlVersion4) {
    if (f != nullptr && f[0] > 0) {
      if (load_u32(f, 1) == 0) return 1;
      if (search_ids(f + 1, f[0], rule_id)) return 1;
    }
    if (g != nullptr && g[0] > 0 && search_ids(g + 1, g[0], rule_id)) return 1;
    return 0;
  }
  return 0;
}

VREX_API void vrex_free_rules_whitelist(rules_whitelist *wl) {
  if (wl != nullptr) {
    unsigned char zero[32] = {};
    if (std::memcmp(wl, zero, sizeof zero) != 0) {
      // One key per fresh iteration: removing a node invalidates the iterator.
      for (;;) {
        map_iter it = map_iter_();
        const char *key = map_next_(wl, &it);
        if (key == nullptr) break;
        const std::uint32_t before = load_u32(wl, kMapOffNodeCount);
        map_remove_(wl, key_of(reinterpret_cast<const unsigned char *>(key), strnlen(key, sizeof g_wl.key - 1)));
        if (load_u32(wl, kMapOffNodeCount) >= before) break;  // a key that cannot be removed
      }
      map_deinit_(wl);
      std::memset(wl, 0, sizeof zero);
    }
  }
  g_wl.global = nullptr;
}

VREX_API void vrex_free_wl_buffer(void) {
  if (g_wl.buffer == g_wl.builtin_buffer) return;
  std::free(g_wl.buffer);
  g_wl.buffer = g_wl.builtin_buffer;
  g_wl.capacity = kWlBuiltinCapacity;
}

// The current script's whitelist entry, from wl_map or else the loaded model's whitelist.
VREX_API void vrex_set_cur_php_fname(const char *name, map *wl_map, int force) {
  using namespace vrex;
  if (!set_current_script(name, force)) return;
  const void *value = nullptr;
  if (wl_map != nullptr) {
    value = map_lookup(wl_map, current_script_name());
  } else {
    // The root's slot lies in the database's pages (a mapped dump's among them): only read it.
    rules_root *root = current_root();
    if (root == nullptr) return;  // no database loaded: no whitelist to consult
    value = map_get_(whitelist(root), current_script_name());
  }
  if (value != nullptr) set_current_script_whitelist(map_value_ptr<const void>(value));
}
