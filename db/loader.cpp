#include "db/loader.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pcre.h>

#include "context/script.h"
#include "db/chain_index.h"
#include "db/index_file.h"
#include "db/install.h"
#include "db/load_report.h"
#include "db/model_check.h"
#include "db/pd_database.h"
#include "db/whitelist.h"
#include "db/script_rules.h"
#include "shared-storage/dumper.h"
#include "util/bytes.h"
#include "util/paths.h"

namespace vrex {
namespace {

// Process-wide state of the loader: the restored region and its release, the stand-in root of the
// second-generation database, and the version number hosts read. release_rules_region and
// release_root_whitelist are its resets.
struct LoaderState {
  void *region = nullptr;
  brp_region_release_fn release = nullptr;
  unsigned char empty_root[kRulesRootSize];
  int database_version = 0;
};
LoaderState g_loader;

}  // namespace

void *rules_region() { return g_loader.region; }
brp_region_release_fn rules_region_release() { return g_loader.release; }
rules_root *empty_root() { return reinterpret_cast<rules_root *>(g_loader.empty_root); }

namespace {

constexpr std::size_t kPathCap = 4096;

// Release of a region restored from a dump file: the restore allocated it on the heap.
void heap_release(void *region) { std::free(region); }

// The magic number of a compiled pattern in this machine's byte order.
constexpr std::uint32_t kPcreMagic = 0x50435245u;

// A pattern already in host byte order is left untouched: the conversion would only store its
// (already empty, as the model check ensures) table field, and that write alone turns every page of
// a mapped dump that holds a pattern into a private copy.
void convert(pcre *code, pcre_extra *extra) {
  if (code == nullptr || load_u32(code) == kPcreMagic) return;
  (void)pcre_pattern_to_host_byte_order(code, extra, nullptr);
}

void convert_block(const pattern_block *p) {
  if (pattern_size(p) > 0) convert(pattern_code(p), pattern_extra(p));
}

void convert_matcher(const param_matcher *m) {
  if (match_kind(m) == kRegexMatcher) convert_block(matcher_pattern(m));
}

void convert_fp_set(const fp_set *s) {
  const std::int32_t count = fp_list_count(s);
  for (std::int32_t i = 0; i < count; ++i)
    for (const rule_record *item = fp_list(s, i); item != nullptr; item = next_rule(item))
      convert_block(flow_pattern(item));
}

bool examine(const char *rel, struct stat *st) { return install_stat(rel, st) == 0; }

// The whole-file length and the address of the mapped dump rel of the install, from its header
// (read unchecked: the mapping made there is what the manifest check then reads); false when the
// header is not one or the file holds more than the dump.
bool twin_layout(const char *rel, std::uint64_t *address, std::uint64_t *length) {
  const int fd = openat(install_dir_fd(), rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[kMappedDumpHeaderSize];
  struct stat st;
  const bool read_whole = pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && fstat(fd, &st) == 0;
  close(fd);
  return read_whole && mapped_dump_layout(head, static_cast<std::uint64_t>(st.st_size), address, length) &&
         *length == static_cast<std::uint64_t>(st.st_size);
}

// Maps the install's dump twin rel at its address. Under a manifest the check reads that very
// mapping (one mapping, not one for the digest and one for the load); a twin whose header does not
// fit goes the plain way, where the restore refuses it.
void *restore_twin(const char *rel, brp_region_release_fn *release) {
  void *region = nullptr;
  std::uint64_t address = 0, length = 0;
  if (install_has_manifest() && twin_layout(rel, &address, &length)) {
    void *mapping = nullptr;
    std::size_t size = 0;
    const int fd = install_open_mapped(rel, reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), true,
                                       &mapping, &size);
    if (fd < 0) return nullptr;  // refused and reported by the install
    close(fd);
    region = restore_mmap_dump_mapping(mapping, size, release);
    if (region == nullptr && mapping != nullptr) munmap(mapping, size);
  } else if (const int fd = install_open(rel); fd >= 0) {
    region = restore_mmap_dump_fd(fd, release);
  } else {
    return nullptr;
  }
  if (region == nullptr) db::load_report_add_installed(rel, VREX_LOAD_FILE_REFUSED, "not a mappable dump");
  return region;
}

// Restores a dump file while holding a shared lock on the lock file, so that a writer holding an
// exclusive lock is waited for: the explicit path, or else rel in the install (opened under the
// lock, checked against the manifest). On a lock failure *code receives the caller's code.
// *bytes receives the size of the restored region (0 when none is).
void *restore_locked(const char *path, const char *rel, int open_failure, int lock_failure, int *code,
                     std::size_t *bytes) {
  char lock_path[kPathCap];
  data_path(lock_path, sizeof lock_path, kLockFileName);
  const int fd = open(lock_path, O_RDONLY);
  if (fd < 0) {
    *code = open_failure;
    return nullptr;
  }
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd, F_SETLKW, &lock) != 0) {
    close(fd);
    *code = lock_failure;
    return nullptr;
  }
  void *region = nullptr;
  if (path != nullptr) {
    region = restore_dump_sized(path, kDumpScrambleKey, bytes);
    if (region == nullptr) {
      struct stat st;
      const bool present = stat(path, &st) == 0;
      db::load_report_add(path, present ? VREX_LOAD_FILE_REFUSED : VREX_LOAD_FILE_ABSENT,
                          present ? "not a restorable dump" : "no such file");
    }
  } else if (const int file = install_open(rel); file >= 0) {
    region = restore_dump_fd(file, kDumpScrambleKey, bytes);
    if (region == nullptr) db::load_report_add_installed(rel, VREX_LOAD_FILE_REFUSED, "not a restorable dump");
  } else {
    *bytes = 0;
  }
  lock.l_type = F_UNLCK;
  (void)fcntl(fd, F_SETLK, &lock);
  close(fd);
  if (region != nullptr) {
    g_loader.region = region;
    g_loader.release = heap_release;
  }
  *code = kLoadOk;
  return region;
}

// Reads the rules whitelist of the options' application (from the data directory, where hosts
// put them) or the install's default one into root's slot. A refused file is one not read.
void read_whitelist(const load_options *options, rules_root *root) {
  const char *application = options != nullptr ? options->application : nullptr;
  if (application != nullptr && std::strncmp(application, "-1", 2) != 0) {
    char rel[kPathCap], path[kPathCap];
    std::snprintf(rel, sizeof rel, "%s%s_rules_whitelist", "applications/", application);
    data_path(path, sizeof path, rel);
    struct stat st;
    if (stat(path, &st) != 0) {
      db::load_report_add(path, VREX_LOAD_FILE_ABSENT, "no such file");
    } else {
      const char *refused = read_whitelist_path(whitelist(root), path, -1);
      db::load_report_add(path, refused != nullptr ? VREX_LOAD_FILE_REFUSED : VREX_LOAD_FILE_USED, refused);
    }
  } else if (const int fd = install_open("rules_whitelist"); fd >= 0) {
    if (const char *refused = read_whitelist_fd(whitelist(root), fd, -1))
      db::load_report_add_installed("rules_whitelist", VREX_LOAD_FILE_REFUSED, refused);
  }
}

// Why a restored region cannot be used (see checked_root).
const char *region_refusal(bool sound) { return sound ? "database without a root" : "damaged database"; }

// Pointer number 0 of a restored region of `bytes` bytes. *sound is false when the region's header
// or pointer table lie outside it, or when the model under the root is unsound. The model is not
// walked when the file's bytes are vouched for by the compiler's fast list: they are the ones it wrote.
rules_root *checked_root(void *region, std::size_t bytes, bool *sound, bool vouched = false) {
  *sound = region_table_is_sound(region, bytes);
  if (!*sound) return nullptr;
  auto *root = static_cast<rules_root *>(brp_get_pointer_with_number(region, 0));
  if (root != nullptr && !vouched) *sound = model_is_sound(region, bytes, root);
  return root;
}

// The chain index of the install (the ".rulesindex" beside the mapped ".rulesdump" dump_rel), taken
// when it indexes that very dump: the digest the manifest lists for the dump (the manifest must
// list the index file too), or without a manifest the dump's own size and XXH3-128, is the one
// the file names. Its consistency with the region is checked unless the compiler's fast list
// vouches for both files (it wrote them together). Else false and the index is built.
bool use_index_file(const char *dump_rel, const rules_root *root, void *region) {
  char rel[kPathCap];
  std::snprintf(rel, sizeof rel, "%.*sindex", static_cast<int>(std::strlen(dump_rel) - std::strlen("dump")), dump_rel);
  unsigned char digest[32];
  struct stat ist;
  if (install_stat(rel, &ist) != 0) return false;  // no index file (not reported: it is optional)
  indexed_database dump;
  void *dump_bytes = nullptr;  // without a manifest: the dump's bytes, mapped while they are compared
  if (install_has_manifest()) {
    if (!install_manifest_digest(dump_rel, digest)) return false;
    dump.sha256 = digest;
  } else {
    const int fd = install_open(dump_rel);
    if (fd < 0) return false;
    dump_bytes = map_index_file(fd, &dump.size);  // closes fd
    if (dump_bytes == nullptr) return false;
    dump.bytes = dump_bytes;
  }
  const int fd = install_open(rel);  // checked against the manifest when there is one, and reported
  std::size_t size = 0;
  void *mapping = fd >= 0 ? map_index_file(fd, &size) : nullptr;
  const char *reason = nullptr;
  const bool vouched = install_vouched(dump_rel) && install_vouched(rel);
  const bool taken = mapping != nullptr && adopt_chain_index_file(root, vouched ? nullptr : region, mapped_region_bytes(region),
                                                                  mapping, size, dump, &reason);
  if (dump_bytes != nullptr) munmap(dump_bytes, dump.size);
  if (mapping == nullptr) return false;
  if (taken) return true;
  munmap(mapping, size);
  db::load_report_add_installed(rel, VREX_LOAD_FILE_REFUSED, reason);
  return false;
}

bool something_loaded() { return current_root() != nullptr || g_loader.region != nullptr; }

}  // namespace

void convert_patterns_to_host_byte_order(const rules_root *root) {
  for (const param_pattern *p = param_patterns(root); p != nullptr; p = next_param_pattern(p))
    if (param_code_size(p) > 0) convert(param_code(p), param_extra(p));
  for (const rule_record *r = all_rules(root); r != nullptr; r = next_rule(r)) {
    convert_block(flow_pattern(r));
    convert_matcher(param_test(r));
    convert_matcher(param0_test(r));
    convert_matcher(param1_test(r));
    convert_fp_set(rule_fp_set(r));
  }
  convert_fp_set(global_fp_set(root));
}

}  // namespace vrex

using namespace vrex;

extern "C" {

namespace {

// The whitelist entries the load filled into the current root. The stand-in root is zeroed for the
// next load; a region's root goes with its region: zeroing it first would only make private copies
// of its pages in a mapped dump.
void release_root_whitelist() {
  rules_root *root = current_root();
  if (root == nullptr) return;
  vrex_free_rules_whitelist(whitelist(root));  // also releases and zeroes the embedded map
  if (root == empty_root()) std::memset(static_cast<void *>(root), 0, kRulesRootSize);
}

void release_rules_region() {
  db::load_report_set_result(0, "");
  if (g_loader.region != nullptr && g_loader.release != nullptr) g_loader.release(g_loader.region);
  g_loader.region = nullptr;
  g_loader.release = nullptr;
}

// Everything a load holds, module by module: what points into the rules region goes before it, the
// install folder last. The record of what the load read stays.
void release_all() {
  release_root_whitelist();
  clear_current_model();
  clear_current_script_whitelist();
  release_rules_region();
  release_script_rules();
  vrex_pd_database_deinit();
  install_release();
}

// Failed loads leave nothing loaded but keep the record of what they read from, so that
// vrex_install_changed does not ask for a reload of the same install.
int failed(int code, const char *watched) {
  install_note_load(watched);
  release_all();
  return code;
}

int load(const load_options *options);

}  // namespace

VREX_API void vrex_free_global_copy(void) {
  release_all();
  install_forget_load();
}

VREX_API int vrex_make_global_copy(const load_options *options) {
  // A second load without a release in between first lets go of what the first one holds.
  if (something_loaded()) release_all();
  g_loader.database_version = 0;
  db::load_report_clear();
  install_acquire();
  const int code = load(options);
  malloc_trim(0);  // the load's temporaries: given back rather than kept dirty by every worker
  return code;
}

namespace {

int load(const load_options *options) {

  const bool explicit_dump = options != nullptr && options->dump_path != nullptr;
  void *region = nullptr;
  std::size_t region_bytes = 0;
  rules_root *root = nullptr;
  bool sound = false;
  int code = kLoadOk;
  const char *mapped_twin = nullptr;  // the ".rulesdump" the region is mapped from
  const char *watched = explicit_dump ? options->dump_path : current_db_path();
  const char *chosen = nullptr;  // the installed database file restored (automatic choice)
  if (explicit_dump) {
    region = restore_locked(options->dump_path, nullptr, kLoadExplicitNoLockFile, kLoadExplicitNoLock, &code,
                            &region_bytes);
    if (code != kLoadOk) return failed(code, watched);
    if (region != nullptr) root = checked_root(region, region_bytes, &sound);
  } else {
    if (vrex_pd_database_init() != 0) {
      g_loader.database_version = 1;
      std::memset(g_loader.empty_root, 0, sizeof g_loader.empty_root);
      set_current_root_only(empty_root());
      read_whitelist(options, empty_root());
      vrex_load_script_rules();
      install_note_load(watched);
      db::load_report_set_result(2, install_manifest_digest());
      return kLoadOk;
    }

    const char *versioned = "sigs/PA_RULES_VERSION/.rules", *plain = ".rules";
    struct stat vst, pst;
    const bool has_versioned = examine(versioned, &vst);
    const bool has_plain = examine(plain, &pst);
    // Nothing chosen in this load: the data directory itself is what changes when a file comes.
    if (!has_versioned && !has_plain) {
      db::load_report_add_installed(plain, VREX_LOAD_FILE_ABSENT, "no such file");
      return failed(kLoadNotRestored, pd_any_candidate() ? watched : nullptr);
    }
    const bool take_versioned = has_versioned && (!has_plain || vst.st_mtime >= pst.st_mtime);
    chosen = take_versioned ? versioned : plain;
    const char *twin = take_versioned ? "sigs/PA_RULES_VERSION/.rulesdump" : ".rulesdump";
    install_path(current_db_path(), kCurrentDbPathSize, chosen);

    const struct stat &rst = take_versioned ? vst : pst;
    struct stat tst;
    if (examine(twin, &tst) && tst.st_mtime >= rst.st_mtime) {
      brp_region_release_fn release = nullptr;
      region = restore_twin(twin, &release);
      if (region != nullptr) {
        root = checked_root(region, mapped_region_bytes(region), &sound, install_vouched(twin));
        // An unsound or rootless twin counts as one that could not be mapped: the dump file is
        // restored (and decides whether the database has a root).
        if (sound && root != nullptr) {
          g_loader.region = region;
          g_loader.release = release;
          mapped_twin = twin;
        } else {
          db::load_report_add_installed(twin, VREX_LOAD_FILE_REFUSED, region_refusal(sound));
          release(region);
          region = nullptr;
          root = nullptr;
        }
      }
    }
    if (region == nullptr) {
      region = restore_locked(nullptr, chosen, kLoadNotRestored, kLoadNotRestored, &code, &region_bytes);
      if (code != kLoadOk) return failed(code, watched);
      if (region != nullptr) root = checked_root(region, region_bytes, &sound);
    }
  }

  // A region whose model is unsound is refused as a failed restore.
  if (region != nullptr && (!sound || root == nullptr)) {
    if (explicit_dump)
      db::load_report_add(options->dump_path, VREX_LOAD_FILE_REFUSED, region_refusal(sound));
    else
      db::load_report_add_installed(chosen, VREX_LOAD_FILE_REFUSED, region_refusal(sound));
  } else if (explicit_dump && region != nullptr) {
    db::load_report_add(options->dump_path, VREX_LOAD_FILE_USED, "");
  }
  if (region == nullptr || !sound) return failed(kLoadNotRestored, watched);
  if (root == nullptr) return failed(kLoadNoRoot, watched);
  // The chain index made with the current model reads the patterns: converted first. A twin the
  // compiler's fast list vouches for holds the patterns the compiler made with this library in this
  // machine's byte order (as every other field of a mapped dump is), so the pass would find nothing
  // to do and is left out.
  if (!(mapped_twin != nullptr && install_vouched(mapped_twin))) convert_patterns_to_host_byte_order(root);
  set_current_model(root, false);
  if (!(mapped_twin != nullptr && use_index_file(mapped_twin, root, region))) build_chain_index(root);
  // The stored slot is ignored. Cleared only when not already zero: a store into a mapped dump
  // makes the page that holds it a private copy in this process.
  static constexpr unsigned char kEmptyMap[kMapRecordSize] = {};
  if (std::memcmp(whitelist(root), kEmptyMap, kMapRecordSize) != 0)
    std::memset(static_cast<void *>(whitelist(root)), 0, kMapRecordSize);
  read_whitelist(options, root);
  vrex_load_script_rules();
  install_note_load(watched);
  db::load_report_set_result(1, explicit_dump ? "" : install_manifest_digest());
  return kLoadOk;
}

}  // namespace

VREX_API const char *vrex_get_current_db_path(void) { return current_db_path(); }

VREX_API int64_t vrex_get_current_db_sig(void) {
  if (const unsigned char *pd = pd_map()) return pd_header_signature(pd);
  if (const rules_root *root = current_root()) return database_signature(root);
  return 0;
}

VREX_API void vrex_set_database_version(int version) { g_loader.database_version = version; }

VREX_API int vrex_get_database_version(void) { return g_loader.database_version; }

}  // extern "C"
