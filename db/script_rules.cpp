// Per-script rules: index, per-key cache with the negative marker, the two source shortcuts.
#include "db/script_rules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/script.h"
#include "db/install.h"
#include "db/load_report.h"
#include "db/model_check.h"
#include "shared-storage/dumper.h"
#include "shared-storage/map.h"
#include "util/paths.h"

namespace vrex {
namespace {

constexpr std::size_t kPathCap = 4096;

// The last lookup of one kind of key: the source and the script serial it was made for, and what
// it found (an entry, 0 or kNoScriptRules). The serial makes a name set anew into the same buffer
// (a host's request buffer reused with other contents) miss the shortcut.
struct lookup_shortcut {
  const void *source;
  std::uint64_t serial;
  std::uint64_t result;
};

// Process-wide state of the module; release_script_rules is its reset.
struct ScriptRulesState {
  void *index_region = nullptr;
  brp_region_release_fn index_release = nullptr;
  map *index = nullptr;
  map cache{};  // key -> 8-byte value: script_rules_entry pointer or kNoScriptRules
  lookup_shortcut script_shortcut{};
  lookup_shortcut any_shortcut{};
};
ScriptRulesState g_sr;

void release_heap_region(void *region) { std::free(region); }

// The file's path in the install: subdirectory + stem + extension, cut to kPathCap - 1 bytes.
void form_path(char (&out)[kPathCap], const char *stem, const char *extension) {
  std::snprintf(out, sizeof out, "%s%s%s", kScriptRulesSubdir, stem, extension);
}

// Pointer number 0 of a restored region of `bytes` bytes, or NULL when it has none or when the
// region or what its root leads to is unsound (such a file counts as missing).
void *sound_rules_root(void *region, std::size_t bytes) {
  if (!region_table_is_sound(region, bytes)) return nullptr;
  void *root = brp_get_pointer_with_number(region, 0);
  return root != nullptr && script_rules_are_sound(region, bytes, static_cast<const rule_record *>(root)) ? root
                                                                                                         : nullptr;
}

void *sound_index_root(void *region, std::size_t bytes) {
  if (!region_table_is_sound(region, bytes)) return nullptr;
  void *root = brp_get_pointer_with_number(region, 0);
  return root != nullptr && script_index_is_sound(region, bytes, static_cast<const map *>(root)) ? root : nullptr;
}

// Restores stem + mapped_ext (mapped) or else stem + file_ext (dump file); a region without
// pointer number 0, or one that sound() refuses, counts as missing. On success *region and
// *release are set and the root is returned.
void *restore_region(const char *stem, const char *mapped_ext, const char *file_ext,
                     void *(*sound)(void *region, std::size_t bytes), void **region,
                     brp_region_release_fn *release) {
  char path[kPathCap];
  form_path(path, stem, mapped_ext);
  brp_region_release_fn mapped_release = nullptr;
  const int mapped_fd = install_open(path);
  if (void *r = mapped_fd < 0 ? nullptr : restore_mmap_dump_fd(mapped_fd, &mapped_release); r != nullptr) {
    if (void *root = sound(r, mapped_region_bytes(r)); root != nullptr) {
      *region = r;
      *release = mapped_release;
      return root;
    }
    mapped_release(r);
  }
  if (mapped_fd >= 0) db::load_report_add_installed(path, VREX_LOAD_FILE_REFUSED, "damaged dump");
  form_path(path, stem, file_ext);
  std::size_t bytes = 0;
  const int file_fd = install_open(path);
  if (void *r = file_fd < 0 ? nullptr : restore_dump_fd(file_fd, kDumpScrambleKey, &bytes); r != nullptr) {
    if (void *root = sound(r, bytes); root != nullptr) {
      *region = r;
      *release = release_heap_region;
      return root;
    }
    release_heap_region(r);
  }
  if (file_fd >= 0) db::load_report_add_installed(path, VREX_LOAD_FILE_REFUSED, "damaged dump");
  return nullptr;
}

std::uint64_t as_value(const script_rules_entry *e) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(e));
}

const script_rules_entry *as_entry(std::uint64_t v) {
  if (v == 0 || v == kNoScriptRules) return nullptr;
  return reinterpret_cast<const script_rules_entry *>(static_cast<std::uintptr_t>(v));
}

}  // namespace

map *script_rules_index() { return g_sr.index; }

}  // namespace vrex

using namespace vrex;

extern "C" void vrex_load_script_rules(void) {
  vrex_free_script_rules_index();
  // Rules files are read later, at check time, from the install the index came from.
  if (!install_held()) install_acquire();
  void *region = nullptr;
  brp_region_release_fn release = nullptr;
  if (void *root = restore_region("autorules", ".slistdump", ".slist", sound_index_root, &region, &release)) {
    g_sr.index_region = region;
    g_sr.index_release = release;
    g_sr.index = static_cast<map *>(root);
  }
}

extern "C" const script_rules_entry *vrex_get_script_rules(const char *key, const void *source) {
  if (g_sr.index == nullptr || source == nullptr || key == nullptr) return nullptr;
  lookup_shortcut &shortcut = std::strcmp(key, "*") == 0 ? g_sr.any_shortcut : g_sr.script_shortcut;
  const std::uint64_t serial = current_script_serial();
  if (shortcut.source == source && shortcut.serial == serial) return as_entry(shortcut.result);

  shortcut.source = source;
  shortcut.serial = serial;
  if (const void *cached = map_get_(&g_sr.cache, key); cached != nullptr) {
    const std::uint64_t v = map_value_u64(cached);
    if (v != 0) {
      shortcut.result = v;
      return as_entry(v);
    }
  }
  shortcut.result = 0;

  const void *indexed = map_get_(g_sr.index, key);
  const char *stem = indexed != nullptr ? script_index_stem(indexed) : nullptr;
  // Only what the index says is cached: a rules file that could not be read (damaged, or out of
  // memory) answers "no rules" for this script run alone and is read again at its next lookup.
  if (stem != nullptr) {
    shortcut.result = kNoScriptRules;
    void *region = nullptr;
    brp_region_release_fn release = nullptr;
    if (void *root = restore_region(stem, ".sruledump", ".srule", sound_rules_root, &region, &release);
        root != nullptr) {
      auto *e = static_cast<script_rules_entry *>(std::malloc(sizeof(script_rules_entry)));
      // An entry the cache cannot hold could never be released: treat it as a failed allocation.
      if (e != nullptr) {
        e->entry_rules = static_cast<const rule_record *>(root);
        e->entry_region = region;
        e->entry_release = release;
        if (map_set_u64(&g_sr.cache, key, as_value(e)) == 0) {
          shortcut.result = as_value(e);
          return e;
        }
        std::free(e);
      }
      release(region);
    }
    return nullptr;
  }

  // Cached even when storing fails: the shortcut still answers for this source.
  map_set_u64(&g_sr.cache, key, kNoScriptRules);
  shortcut.result = kNoScriptRules;
  return nullptr;
}

extern "C" void vrex_reset_script_rules(void) {
  map_iter it = map_iter_();
  while (map_next_(&g_sr.cache, &it) != nullptr) {
    const void *value = map_value_(&it);
    if (value == nullptr) continue;
    auto *e = const_cast<script_rules_entry *>(as_entry(map_value_u64(value)));
    if (e == nullptr) continue;
    if (e->entry_region != nullptr && e->entry_release != nullptr) e->entry_release(e->entry_region);
    std::free(e);
  }
  map_deinit_(&g_sr.cache);
  g_sr.script_shortcut = {};
  g_sr.any_shortcut = {};
}

extern "C" void vrex_free_script_rules_index(void) {
  if (g_sr.index_region != nullptr && g_sr.index_release != nullptr) g_sr.index_release(g_sr.index_region);
  g_sr.index_region = nullptr;
  g_sr.index_release = nullptr;
  g_sr.index = nullptr;
}

extern "C" VREX_API void vrex_free_queue(void) { vrex_reset_script_rules(); }

void vrex::release_script_rules() {
  vrex_reset_script_rules();
  vrex_free_script_rules_index();
}

