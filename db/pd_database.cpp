#include "db/pd_database.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "db/index_file.h"
#include "db/install.h"
#include "db/load_report.h"
#include "db/pd_index.h"
#include "util/paths.h"
#include "util/pcre_util.h"

namespace vrex {

namespace {

// Process-wide state of the module. Resets: release_database (vrex_pd_database_deinit) for the
// mapped database and its scratch; pd_use_default_database_paths for the candidate paths.
struct PdDatabaseState {
  // Candidate locations; nullptr stands for the default under the data directory, derived when used.
  const char *paths[2] = {nullptr, nullptr};
  char default_paths[2][4096];
  unsigned char *map_base = nullptr;
  std::uint64_t map_size = 0;
  int map_fd = -1;
  hs_scratch_t *scratch = nullptr;
  char current_db_path[kCurrentDbPathSize];
};
PdDatabaseState g_pd;

}  // namespace

const unsigned char *pd_map() { return g_pd.map_base; }
std::uint64_t pd_map_length() { return g_pd.map_size; }
int pd_fd() { return g_pd.map_fd; }
hs_scratch_t *pd_scratch() { return g_pd.scratch; }
char *current_db_path() { return g_pd.current_db_path; }

const unsigned char *pd_at(std::uint64_t offset) {
  if (g_pd.map_base == nullptr || pd_is_null(offset) || offset >= g_pd.map_size) return nullptr;
  return g_pd.map_base + offset;
}

int pd_bitset_words() {
  return g_pd.map_base == nullptr ? 0 : pd_header_bitset_words(g_pd.map_base);
}

bool pd_bit_in_range(std::int64_t bit) {
  return bit >= 0 && bit < 64 * static_cast<std::int64_t>(pd_bitset_words());
}

// ---- Bounds checks over a mapping ------------------------------------------------------------

namespace {

struct Mapping {
  const unsigned char *base;
  std::uint64_t length;
  std::uint64_t words;  // W, already known to be >= 1
  // Images already found valid: function records of one file share their databases, and an
  // image's checksum is worked out once.
  std::vector<std::uint64_t> *valid_images = nullptr;
};

// size bytes from offset lie wholly inside the mapping (no wrap-around).
bool fits(const Mapping &m, std::uint64_t offset, std::uint64_t size) {
  return offset < m.length && size <= m.length - offset;
}

bool valid_string(const Mapping &m, std::uint64_t offset) {
  if (pd_is_null(offset)) return true;
  if (offset >= m.length) return false;
  return std::memchr(m.base + offset, 0, m.length - offset) != nullptr;
}

bool checked_image(const Mapping &m, std::uint64_t offset);

// A Hyperscan image: its head must be inside the file; when the runtime accepts the head, the
// whole database it describes must fit, its bytecode included. A head the runtime refuses is left
// in place: every runtime call on it fails before reading further (no scratch, scans find nothing).
bool valid_image(const Mapping &m, std::uint64_t offset) {
  if (pd_is_null(offset)) return true;
  if (m.valid_images != nullptr &&
      std::find(m.valid_images->begin(), m.valid_images->end(), offset) != m.valid_images->end())
    return true;
  if (!checked_image(m, offset)) return false;
  if (m.valid_images != nullptr) m.valid_images->push_back(offset);
  return true;
}

bool checked_image(const Mapping &m, std::uint64_t offset) {
  if (!fits(m, offset, kPdImageHeadSize)) return false;
  return hs_image_check(m.base + offset, m.length - offset) != hs_image_state::damaged;
}

bool valid_bits(const Mapping &m, std::uint64_t offset, std::uint64_t head) {
  return fits(m, offset, head) && fits(m, offset + head, 8 * m.words);
}

bool valid_suppression(const Mapping &m, std::uint64_t offset) {
  if (!valid_bits(m, offset, kPdSuppressionRequiredBits)) return false;
  const std::int64_t bit = pd_suppression_bit(m.base + offset);
  return bit >= 0 && bit < 64 * static_cast<std::int64_t>(m.words);
}

bool valid_rule(const Mapping &m, std::uint64_t offset) {
  if (!valid_bits(m, offset, kPdRuleRequiredBits)) return false;
  const unsigned char *r = m.base + offset;
  const std::uint64_t chain = pd_rule_chain_offset(r);
  if (!pd_is_null(chain) && !fits(m, chain, kPdChainSize)) return false;
  return valid_string(m, pd_rule_name_offset(r));
}

// Walks a null-ended list of offsets starting at byte offset slot; every slot, including the
// terminator, must lie inside the file. On success *next is the offset just past the terminator.
template <typename Check>
bool valid_list(const Mapping &m, std::uint64_t slot, std::uint64_t *next, Check check) {
  for (;;) {
    if (!fits(m, slot, 8)) return false;
    const std::uint64_t entry = load_u64(m.base, slot);
    slot += 8;
    if (pd_is_null(entry)) break;
    if (!check(entry)) return false;
  }
  if (next != nullptr) *next = slot;
  return true;
}

bool valid_function(const Mapping &m, std::uint64_t offset) {
  if (pd_is_null(offset)) return true;
  if (!fits(m, offset, kPdFunctionLists)) return false;
  const unsigned char *f = m.base + offset;
  if (!valid_string(m, pd_function_name_offset(f))) return false;
  for (std::size_t field : {kPdFunctionFlowDatabase, kPdFunctionParametersDatabase,
                            kPdFunctionScriptDatabase, kPdFunctionParameter1Database,
                            kPdFunctionParameter2Database}) {
    if (!valid_image(m, load_u64(f, field))) return false;
  }
  std::uint64_t rules = 0;
  if (!valid_list(m, offset + kPdFunctionLists, &rules,
                  [&](std::uint64_t s) { return valid_suppression(m, s); }))
    return false;
  return valid_list(m, rules, nullptr, [&](std::uint64_t r) { return valid_rule(m, r); });
}

// The header is whole and its bitset fits this library's checks: the check keeps its bitset in its
// frame, and a wider one is refused here so the load falls back.
bool within_limits(const unsigned char *base, std::uint64_t length) {
  if (length < kPdHeaderFixedSize) return false;
  const std::int32_t words = pd_header_bitset_words(base);
  return words >= 1 && words <= kPdMaxBitsetWords;
}

// Everything the checks follow from the header, before the mapping is kept.
bool valid_database(const unsigned char *base, std::uint64_t length) {
  if (!within_limits(base, length)) return false;
  const std::int32_t words = pd_header_bitset_words(base);
  std::vector<std::uint64_t> valid_images;
  const Mapping m{base, length, static_cast<std::uint64_t>(words), &valid_images};

  const std::uint64_t initial = pd_header_initial_bits_offset(base);
  if (pd_is_null(initial) || !fits(m, initial, 8 * m.words)) return false;
  const std::uint64_t confirms = pd_header_confirm_table_offset(base);
  if (!pd_is_null(confirms) && confirms >= length) return false;

  const std::uint64_t table = pd_header_database_table_offset(base);
  if (!pd_is_null(table) &&
      !valid_list(m, table, nullptr, [&](std::uint64_t d) { return valid_image(m, d); }))
    return false;
  if (!valid_image(m, pd_header_exclude_database_offset(base)) ||
      !valid_image(m, pd_header_domain_database_offset(base)))
    return false;
  if (!valid_function(m, pd_header_request_start_function_offset(base)) ||
      !valid_function(m, pd_header_read_mode_function_offset(base)))
    return false;
  return valid_list(m, kPdHeaderFunctionTable, nullptr,
                    [&](std::uint64_t f) { return valid_function(m, f); });
}

}  // namespace

bool pd_database_is_sound(const unsigned char *base, std::uint64_t length) {
  return length >= 16 && pd_header_magic(base) == kPdMagic && pd_header_version(base) == kPdVersion &&
         valid_database(base, length);
}

const unsigned char *pd_confirm_for(std::uint32_t id, bool walk_code) {
  if (g_pd.map_base == nullptr) return nullptr;
  const Mapping m{g_pd.map_base, g_pd.map_size, static_cast<std::uint64_t>(pd_bitset_words()), nullptr};
  const std::uint32_t first = pd_header_first_confirmed_id(g_pd.map_base);
  const std::uint64_t table = pd_header_confirm_table_offset(g_pd.map_base);
  if (id < first || pd_is_null(table)) return nullptr;
  const std::uint64_t slot = table + 8 * static_cast<std::uint64_t>(id - first);
  if (!fits(m, table, slot - table + 8)) return nullptr;
  const std::uint64_t offset = load_u64(g_pd.map_base, slot);
  if (pd_is_null(offset)) return nullptr;
  // The record head, then the pattern's fixed head (magic number, size, options, flags).
  if (!fits(m, offset, kPdConfirmPattern + 16)) return nullptr;
  const unsigned char *c = g_pd.map_base + offset;
  if (!pd_bit_in_range(pd_confirm_bit(c))) return nullptr;
  // Running the pattern reads its whole head, then its code after the name table, trusting every
  // opcode and link: all must be sound and lie within the size it states, which must fit in the
  // file. The walk costs about what one run of the pattern does, and runs only on a hit.
  const std::size_t room = m.length - offset - kPdConfirmPattern;
  if (walk_code ? !pcre_pattern_fits(pd_confirm_pattern(c), room, nullptr) : !pcre_size_fits(pd_confirm_pattern(c), room))
    return nullptr;
  const std::uint64_t extra = pd_confirm_extra_offset(c);
  if (!pd_is_null(extra) && !fits(m, extra, sizeof(pcre_extra))) return nullptr;
  return c;
}

// ---- Lifecycle -----------------------------------------------------------------------------

// A default location is a file of the install, examined and opened relative to it; a location a
// host set is a path of its own.
static const char *const kDefaultRel[2] = {"sigs/PA_RULES_VERSION/.rules.v2", ".rules.v2"};

static const char *candidate_path(int i) {
  if (g_pd.paths[i] != nullptr) return g_pd.paths[i];
  install_path(g_pd.default_paths[i], sizeof g_pd.default_paths[i], kDefaultRel[i]);
  return g_pd.default_paths[i];
}

static int examine_candidate(int i, struct stat *st) {
  return g_pd.paths[i] != nullptr ? stat(g_pd.paths[i], st) : install_stat(kDefaultRel[i], st);
}

bool pd_any_candidate() {
  struct stat st;
  return examine_candidate(0, &st) == 0 || examine_candidate(1, &st) == 0;
}

// Records candidate i in the load report (its own path, or its file in the install).
static void report_candidate(int i, int status, const char *reason) {
  if (g_pd.paths[i] != nullptr)
    db::load_report_add(g_pd.paths[i], status, reason);
  else
    db::load_report_add_installed(kDefaultRel[i], status, reason);
}

// Opens candidate i and maps it whole (*mapped NULL when it is empty or cannot be mapped).
static int open_candidate(int i, void *hint, void **mapped, std::uint64_t *length) {
  if (g_pd.paths[i] == nullptr) {
    std::size_t size = 0;
    const int fd = install_open_mapped(kDefaultRel[i], hint, false, mapped, &size);
    *length = size;
    return fd;
  }
  *mapped = nullptr;
  *length = 0;
  const int fd = open(g_pd.paths[i], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
    void *m = mmap(hint, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) *mapped = m, *length = static_cast<std::uint64_t>(st.st_size);
  }
  return fd;
}

void pd_use_default_database_paths() {
  g_pd.paths[0] = nullptr;
  g_pd.paths[1] = nullptr;
}

// The index file of the install beside installed candidate i ("<database>index"), taken when it
// indexes the mapped database: the digest the manifest lists for the database, or without a
// manifest the mapping's own size and XXH3-128, is the one the file names, and every count, offset
// and position fits (not checked when the compiler's fast list vouches for both files: it wrote
// them together). Else false and the index is built. An absent file is not reported (it is
// optional).
static bool use_index_file(int i, bool vouched) {
  if (g_pd.paths[i] != nullptr) return false;
  char rel[64];
  std::snprintf(rel, sizeof rel, "%sindex", kDefaultRel[i]);
  struct stat ist;
  if (install_stat(rel, &ist) != 0) return false;
  unsigned char digest[32];
  indexed_database database;
  if (install_has_manifest()) {
    if (!install_manifest_digest(kDefaultRel[i], digest)) return false;
    database.sha256 = digest;
  } else {
    database.bytes = g_pd.map_base;
    database.size = g_pd.map_size;
  }
  const int fd = install_open(rel);  // checked against the manifest when there is one, and reported
  if (fd < 0) return false;
  std::size_t size = 0;
  void *mapping = map_index_file(fd, &size);
  const char *reason = "cannot be mapped";
  if (mapping != nullptr) {
    if (adopt_pd_index_file(mapping, size, database, !(vouched && install_vouched(rel)), &reason)) return true;
    munmap(mapping, size);
  }
  db::load_report_add_installed(rel, VREX_LOAD_FILE_REFUSED, reason);
  return false;
}

static void release_database() {
  release_pd_index();
  if (g_pd.scratch != nullptr) hs_free_scratch(g_pd.scratch);
  if (g_pd.map_base != nullptr) munmap(g_pd.map_base, g_pd.map_size);
  if (g_pd.map_fd >= 0) close(g_pd.map_fd);
  g_pd.scratch = nullptr;
  g_pd.map_base = nullptr;
  g_pd.map_size = 0;
  g_pd.map_fd = -1;
}

}  // namespace vrex

using namespace vrex;

extern "C" {

VREX_API void vrex_pd_set_v2_database_paths(const char *first_path, const char *second_path) {
  if (first_path != nullptr) g_pd.paths[0] = first_path;
  if (second_path != nullptr) g_pd.paths[1] = second_path;
}

VREX_API int vrex_pd_database_init(void) {
  const InstallUse install;
  struct stat first_stat, second_stat;
  const bool has_first = examine_candidate(0, &first_stat) == 0;
  const bool has_second = examine_candidate(1, &second_stat) == 0;
  if (!has_first && !has_second) {
    report_candidate(1, VREX_LOAD_FILE_ABSENT, "no such file");
    return 0;
  }

  const int pick = !has_first || (has_second && first_stat.st_mtime < second_stat.st_mtime) ? 1 : 0;
  const char *chosen = candidate_path(pick);
  std::strncpy(g_pd.current_db_path, chosen, kCurrentDbPathSize - 1);
  g_pd.current_db_path[kCurrentDbPathSize - 1] = '\0';

  if (hs_valid_platform() != HS_SUCCESS) {
    report_candidate(pick, VREX_LOAD_FILE_REFUSED, "this CPU cannot run Hyperscan (SSSE3 missing)");
    return 0;
  }
  // Measured here, before any check: the first measurement compiles patterns.
  pcre_prepare_checks();

  void *hint = g_pd.map_base;
  release_database();

  void *mapped = nullptr;
  std::uint64_t length = 0;
  const int fd = open_candidate(pick, hint, &mapped, &length);
  if (fd < 0) {
    // An installed file's open is reported by the install; a host's own path here.
    if (g_pd.paths[pick] != nullptr) report_candidate(pick, VREX_LOAD_FILE_REFUSED, std::strerror(errno));
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    if (mapped != nullptr) munmap(mapped, length);
    close(fd);
    report_candidate(pick, VREX_LOAD_FILE_REFUSED, "unreadable");
    return 0;
  }
  if (mapped == nullptr) {
    close(fd);
    report_candidate(pick, VREX_LOAD_FILE_REFUSED, st.st_size == 0 ? "empty file" : "cannot be mapped");
    return 0;
  }
  auto *base = static_cast<unsigned char *>(mapped);
  // Bytes the compiler's fast list vouches for are the ones it wrote: the walk over every record,
  // which catches damage, is left out (the limits of this library are still checked).
  const bool vouched = g_pd.paths[pick] == nullptr && install_vouched(kDefaultRel[pick]);
  const char *why = nullptr;
  if (length < 16 || pd_header_magic(base) != kPdMagic)
    why = "not a second-generation database";
  else if (pd_header_version(base) != kPdVersion)
    why = "unsupported second-generation version";
  else if (!(vouched ? within_limits(base, length) : valid_database(base, length)))
    why = "damaged second-generation database";
  if (why != nullptr) {
    munmap(mapped, length);
    close(fd);
    report_candidate(pick, VREX_LOAD_FILE_REFUSED, why);
    return 0;
  }
  g_pd.map_fd = fd;
  g_pd.map_base = base;
  g_pd.map_size = length;
  if (!use_index_file(pick, vouched)) build_pd_index();

  hs_scratch_t *scratch = nullptr;
  const std::uint64_t table = pd_header_database_table_offset(base);
  for (std::size_t i = 0; !pd_is_null(table); ++i) {
    const std::uint64_t db = load_u64(base, table + 8 * i);
    if (pd_is_null(db)) break;
    if (const hs_error_t e = hs_alloc_scratch(reinterpret_cast<const hs_database_t *>(base + db), &scratch);
        e != HS_SUCCESS) {
      hs_free_scratch(scratch);
      // Images this CPU (or this runtime) cannot run refuse the file: kept, every scan would
      // silently find nothing. Any other failure keeps the mapping without scratch.
      if (e == HS_DB_PLATFORM_ERROR || e == HS_DB_VERSION_ERROR) {
        release_database();
        report_candidate(pick, VREX_LOAD_FILE_REFUSED,
                         e == HS_DB_PLATFORM_ERROR ? "database built for a CPU feature this machine lacks"
                                                   : "Hyperscan image of another Hyperscan version");
        return 0;
      }
      report_candidate(pick, VREX_LOAD_FILE_USED, "");
      return 1;
    }
  }
  report_candidate(pick, VREX_LOAD_FILE_USED, "");
  g_pd.scratch = scratch;
  return 1;
}

VREX_API void vrex_pd_database_deinit(void) { release_database(); }

VREX_API void vrex_pd_database_make_info(const pd_function *function, char *info) {
  const unsigned char *f = pd_function_bytes(function);
  const std::uint64_t flags = pd_function_flags(f);
  const int a = (flags & kPdParameterBits) != 0 ? 1 : 0;
  const int b = (flags & kPdFlagListed) != 0 ? 1 : 0;
  info[0] = static_cast<char>(pd_function_letter(f));
  info[1] = flags != 0 ? 'd' : '0';
  info[2] = static_cast<char>(16 * (3 + a + b));
}

}  // extern "C"
