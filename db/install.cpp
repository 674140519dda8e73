#include "db/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vrex/vrex.h>

#include "db/load_report.h"
#include "db/signature.h"
#include "util/paths.h"

namespace vrex {

namespace {

constexpr std::size_t kPathCap = 4096;
constexpr std::size_t kTargetCap = 256;
// A manifest larger than this is not one the compiler writes (about 100 bytes a file).
constexpr std::uint64_t kManifestMax = 64u << 20;

// The held install: its folder, how it was reached, and its manifest (the text and its entries,
// sorted by path; both heap, made at acquire time only).
int g_dir = -1;
bool g_linked = false;
char g_target[kTargetCap];
bool g_has_manifest = false;
bool g_manifest_bad = false;
char *g_manifest_text = nullptr;
char g_manifest_digest[65] = "";  // hex SHA-256 of the manifest file as read
ManifestEntry *g_entries = nullptr;
std::size_t g_entry_count = 0;
// The compiler's fast digests (sorted by path; none when the list is absent or unusable), whether
// files are checked by them (no trusted key), and per manifest entry whether its file was vouched.
char *g_fast_text = nullptr;
FastDigestEntry *g_fast = nullptr;
std::size_t g_fast_count = 0;
bool g_fast_checks = false;
bool *g_vouched = nullptr;
InstallDigestCounts g_counts{};

// What the last load read from (see install_note_load).
struct FileIdentity {
  bool present;
  dev_t dev;
  ino_t ino;
  off_t size;
  std::int64_t mtime_ns;
};
// Which fields count depends on linked: the target and folder fields when it is true, watched and
// identity when it is false.
struct LoadNote {
  bool recorded;
  bool linked;
  char target[kTargetCap];
  dev_t folder_dev;  // the install folder itself: a folder made anew under an old name differs
  ino_t folder_ino;
  std::int64_t folder_ctime_ns;  // (even when its inode number is reused)
  char watched[kPathCap];  // "" : the data directory itself is watched
  FileIdentity identity;
};
LoadNote g_note{};

// A path that cannot be examined gives an all-zero identity with present false, which is a valid
// state to record and compare.
FileIdentity identity_of(const char *path) {
  FileIdentity id{};
  struct stat st;
  if (stat(path, &st) != 0) return id;
  id.present = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

std::int64_t ctime_ns(const struct stat &st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Two absent files are equal, so a file that was missing and still is does not count as a change,
// while one that appears or vanishes does.
bool same(const FileIdentity &a, const FileIdentity &b) {
  if (a.present != b.present) return false;
  return !a.present || (a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns);
}

// Reads the whole regular file open on fd (at most max bytes) into a NUL-terminated heap copy; NULL
// when it cannot. Closes fd.
char *read_small_file(int fd, std::uint64_t max, std::size_t *size) {
  struct stat st;
  char *text = nullptr;
  std::size_t got = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= max) {
    *size = static_cast<std::size_t>(st.st_size);
    text = static_cast<char *>(std::malloc(*size + 1));
    while (text != nullptr && got < *size) {
      const ssize_t n = read(fd, text + got, *size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  if (text != nullptr && got != *size) {
    std::free(text);
    text = nullptr;
  }
  if (text != nullptr) text[*size] = '\0';
  return text;
}

int compare_entries(const void *a, const void *b) {
  return std::strcmp(static_cast<const ManifestEntry *>(a)->path, static_cast<const ManifestEntry *>(b)->path);
}

// Binary search, so g_entries must be sorted by compare_entries. Paths are compared byte for byte:
// "./a" does not find an entry for "a".
const ManifestEntry *find_entry(const char *rel) {
  ManifestEntry key{};
  key.path = rel;
  return static_cast<const ManifestEntry *>(
      std::bsearch(&key, g_entries, g_entry_count, sizeof(ManifestEntry), compare_entries));
}

void note_manifest(int status, const char *reason) {
  db::load_report_add_installed(kManifestName, status, reason);
}

int compare_fast(const void *a, const void *b) {
  return std::strcmp(static_cast<const FastDigestEntry *>(a)->path, static_cast<const FastDigestEntry *>(b)->path);
}

// The fast digest of the file of manifest entry e, when the list holds one for e's very content.
const FastDigestEntry *bound_fast_entry(const ManifestEntry *e) {
  if (g_fast == nullptr) return nullptr;
  FastDigestEntry key{};
  key.path = e->path;
  const auto *f = static_cast<const FastDigestEntry *>(
      std::bsearch(&key, g_fast, g_fast_count, sizeof(FastDigestEntry), compare_fast));
  return f != nullptr && f->size == e->size && std::memcmp(f->sha256, e->digest, 32) == 0 ? f : nullptr;
}

// Reads the compiler's fast-digest list of the held install (under a sound manifest): taken only
// when the manifest lists it and its bytes match that entry's size and SHA-256. Not reported: an
// unusable list only leaves every file to SHA-256.
void read_fast_digests() {
  const ManifestEntry *listed = find_entry(kFastDigestsName);
  if (listed == nullptr) return;
  const int fd = openat(g_dir, kFastDigestsName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t size = 0;
  char *text = read_small_file(fd, kManifestMax, &size);
  unsigned char digest[32];
  if (text != nullptr) sha256_bytes(text, size, digest);
  std::size_t lines = 0;
  for (std::size_t i = 0; text != nullptr && i < size; ++i) lines += text[i] == '\n';
  auto *entries = text == nullptr || size != listed->size || std::memcmp(digest, listed->digest, 32) != 0
                      ? nullptr
                      : static_cast<FastDigestEntry *>(std::calloc(lines + 1, sizeof(FastDigestEntry)));
  std::size_t count = 0;
  bool usable = entries != nullptr && parse_fast_digests(text, size, entries, lines + 1, &count);
  if (usable) std::qsort(entries, count, sizeof(FastDigestEntry), compare_fast);
  for (std::size_t i = 1; usable && i < count; ++i) usable = std::strcmp(entries[i - 1].path, entries[i].path) != 0;
  if (!usable) {
    std::free(entries);
    std::free(text);
    return;
  }
  g_fast_text = text;
  g_fast = entries;
  g_fast_count = count;
  // Signed installs keep SHA-256 for the file digests: the signature covers only the manifest.
  g_fast_checks = !db::keys_trusted();
}

// Reads and parses the manifest of the held folder. No manifest: verification off. A manifest that
// cannot be read or parsed: every file is refused.
void read_manifest() {
  const int fd = openat(g_dir, kManifestName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const bool absent = errno == ENOENT;
    // Under trusted keys an install without a manifest is an unsigned one: every file is refused.
    if (absent && db::keys_trusted()) {
      g_has_manifest = g_manifest_bad = true;
      note_manifest(VREX_LOAD_FILE_REFUSED, "unsigned manifest");
      return;
    }
    if (!absent) g_has_manifest = g_manifest_bad = true;
    note_manifest(absent ? VREX_LOAD_FILE_ABSENT : VREX_LOAD_FILE_REFUSED,
                  absent ? "no such file" : "manifest unreadable");
    return;
  }
  g_has_manifest = true;
  g_manifest_bad = true;
  std::size_t size = 0;
  char *text = read_small_file(fd, kManifestMax, &size);
  if (text == nullptr) {
    note_manifest(VREX_LOAD_FILE_REFUSED, "manifest unreadable");
    return;
  }
  unsigned char digest[32];
  sha256_bytes(text, size, digest);  // before parsing: the parser cuts the lines in place
  for (int i = 0; i < 32; ++i) std::snprintf(g_manifest_digest + 2 * i, 3, "%02x", digest[i]);
  if (const char *refusal = db::manifest_refusal(g_dir, text, size)) {
    std::free(text);
    note_manifest(VREX_LOAD_FILE_REFUSED, refusal);
    return;
  }
  std::size_t lines = 0;
  for (std::size_t i = 0; i < size; ++i) lines += text[i] == '\n';
  auto *entries = static_cast<ManifestEntry *>(std::calloc(lines + 1, sizeof(ManifestEntry)));
  std::size_t count = 0;
  std::int32_t signature = 0;
  if (entries == nullptr || !parse_manifest(text, size, entries, lines + 1, &count, &signature)) {
    std::free(entries);
    std::free(text);
    note_manifest(VREX_LOAD_FILE_REFUSED, "manifest malformed");
    return;
  }
  std::qsort(entries, count, sizeof(ManifestEntry), compare_entries);
  for (std::size_t i = 1; i < count; ++i)
    if (std::strcmp(entries[i - 1].path, entries[i].path) == 0) {
      std::free(entries);
      std::free(text);
      note_manifest(VREX_LOAD_FILE_REFUSED, "manifest lists a file twice");
      return;
    }
  g_manifest_text = text;
  g_entries = entries;
  g_entry_count = count;
  g_vouched = static_cast<bool *>(std::calloc(count + 1, sizeof(bool)));
  g_manifest_bad = g_vouched == nullptr;
  note_manifest(g_manifest_bad ? VREX_LOAD_FILE_REFUSED : VREX_LOAD_FILE_USED, g_manifest_bad ? "manifest unreadable" : "");
  if (!g_manifest_bad) read_fast_digests();
}

// Why the open file does not match rel's manifest entry, or NULL when it does.
// mapped (NULL: none) is the caller's mapping of the whole file (mapped_size bytes), hashed in
// place of a mapping of its own.
const char *manifest_mismatch(const char *rel, int fd, const void *mapped, std::size_t mapped_size) {
  if (g_manifest_bad) return "manifest unusable";
  const ManifestEntry *e = find_entry(rel);
  if (e == nullptr) return "not listed in the manifest";
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uint64_t>(st.st_size) != e->size || (mapped != nullptr && mapped_size != e->size))
    return "manifest size mismatch";
  std::uint64_t size = e->size;
  const auto length = static_cast<std::size_t>(size);
  const FastDigestEntry *fast = bound_fast_entry(e);
  bool same = false;
  if (fast != nullptr && g_fast_checks) {
    unsigned char digest[16];
    if (mapped != nullptr)
      fast_digest_bytes(mapped, length, digest);
    else if (!fast_digest_fd(fd, &size, digest))
      return "unreadable";
    ++g_counts.fast;
    same = std::memcmp(digest, fast->fast, 16) == 0;
  } else {
    unsigned char digest[32];
    if (mapped != nullptr)
      sha256_bytes(mapped, length, digest);
    else if (!sha256_fd(fd, &size, digest))
      return "unreadable";
    ++g_counts.sha256;
    same = std::memcmp(digest, e->digest, 32) == 0;
  }
  if (size != e->size || !same) return "manifest digest mismatch";
  g_vouched[e - g_entries] = fast != nullptr && fast->checked;
  return nullptr;
}

// Takes the shared lock on the install folder open on fd (named name in the data directory) that
// keeps the compiler from removing it while this process holds it. false when the folder is being
// removed: its remover holds the exclusive lock, or renamed it before letting go. A file system
// without such locks is used unlocked.
bool hold_folder(int data, int fd, const char *name) {
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(data, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

bool install_acquire() {
  install_release();
  const int data = open(data_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (data < 0) return false;
  // The link is read once and the folder it names opened by that name, so the install held is the
  // one recorded; a folder removed between the two (two switches meanwhile) reads the link again.
  // The folder stays locked (shared) while held: the compiler removes no install a process holds.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t n = readlinkat(data, kInstallLink, g_target, sizeof g_target - 1);
    if (n < 0) {
      if (errno != ENOENT && errno != EINVAL) break;
      g_target[0] = '\0';
      g_dir = data;
      g_linked = false;
      read_manifest();
      return true;
    }
    g_target[n] = '\0';
    const int fd = openat(data, g_target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && !hold_folder(data, fd, g_target)) {
      close(fd);
      continue;
    }
    if (fd >= 0) {
      close(data);
      g_dir = fd;
      g_linked = true;
      read_manifest();
      return true;
    }
    if (errno != ENOENT) break;
  }
  close(data);
  g_target[0] = '\0';
  return false;
}

void install_release() {
  if (g_dir >= 0) close(g_dir);
  g_dir = -1;
  g_linked = false;
  g_target[0] = '\0';
  std::free(g_entries);
  std::free(g_manifest_text);
  g_entries = nullptr;
  g_manifest_text = nullptr;
  g_entry_count = 0;
  std::free(g_fast);
  std::free(g_fast_text);
  std::free(g_vouched);
  g_fast = nullptr;
  g_fast_text = nullptr;
  g_vouched = nullptr;
  g_fast_count = 0;
  g_fast_checks = false;
  g_counts = {};
  g_has_manifest = g_manifest_bad = false;
  g_manifest_digest[0] = '\0';
}

bool install_held() { return g_dir >= 0; }
int install_dir_fd() { return g_dir; }
bool install_is_linked() { return g_linked; }
bool install_has_manifest() { return g_has_manifest; }
const char *install_manifest_digest() { return g_manifest_digest; }

namespace {

// install_open and install_open_mapped: the open, the mapping when asked for, the check and the report.
int open_checked(const char *rel, void *hint, bool writable, void **base, std::size_t *length) {
  if (g_dir < 0) {
    errno = ENOENT;
    return -1;
  }
  const int fd = openat(g_dir, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    db::load_report_add_installed(rel, error == ENOENT ? VREX_LOAD_FILE_ABSENT : VREX_LOAD_FILE_REFUSED,
                                  error == ENOENT ? "no such file" : std::strerror(error));
    errno = error;
    return -1;
  }
  void *mapped = nullptr;
  if (base != nullptr) {
    struct stat st;
    *base = nullptr;
    *length = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void *m = mmap(hint, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE, fd, 0);
      // Not populated ahead: faulting the pages in as the digest reads them (several pages a
      // fault) measured faster than populating the mapping first.
      if (m != MAP_FAILED) mapped = m, *length = size;
    }
  }
  if (g_has_manifest) {
    if (const char *why = manifest_mismatch(rel, fd, mapped, mapped != nullptr ? *length : 0)) {
      if (mapped != nullptr) munmap(mapped, *length);
      if (base != nullptr) *length = 0;
      close(fd);
      db::load_report_add_installed(rel, VREX_LOAD_FILE_REFUSED, why);
      errno = EBADMSG;
      return -1;
    }
  }
  if (base != nullptr) *base = mapped;
  // The reader may still refuse what it finds inside: its verdict replaces this one.
  db::load_report_add_installed(rel, VREX_LOAD_FILE_USED, "");
  return fd;
}

}  // namespace

int install_open(const char *rel) { return open_checked(rel, nullptr, false, nullptr, nullptr); }

int install_open_mapped(const char *rel, void *hint, bool writable, void **base, std::size_t *length) {
  return open_checked(rel, hint, writable, base, length);
}

bool install_vouched(const char *rel) {
  if (g_dir < 0 || !g_has_manifest || g_manifest_bad) return false;
  const ManifestEntry *e = find_entry(rel);
  return e != nullptr && g_vouched[e - g_entries];
}

InstallDigestCounts install_digest_counts() { return g_counts; }

bool install_manifest_digest(const char *rel, unsigned char out[32]) {
  if (g_dir < 0 || !g_has_manifest || g_manifest_bad) return false;
  const ManifestEntry *e = find_entry(rel);
  if (e == nullptr) return false;
  std::memcpy(out, e->digest, 32);
  return true;
}

// The manifest is not consulted here: a file can be examined and still be refused by install_open.
int install_stat(const char *rel, struct stat *st) {
  if (g_dir < 0) {
    errno = ENOENT;
    return -1;
  }
  return fstatat(g_dir, rel, st, 0);
}

void install_path(char *out, std::size_t cap, const char *rel) {
  if (cap == 0) return;
  // No separator follows data_dir(), which has to end in one: "/d/", target "v2" and ".rules" give
  // "/d/v2/.rules".
  if (g_linked)
    std::snprintf(out, cap, "%s%s/%s", data_dir(), g_target, rel);
  else
    std::snprintf(out, cap, "%s%s", data_dir(), rel);
}

void install_note_load(const char *watched_path) {
  g_note.recorded = true;
  g_note.linked = g_linked;
  std::snprintf(g_note.target, sizeof g_note.target, "%s", g_target);
  struct stat folder;
  const bool examined = g_dir >= 0 && fstat(g_dir, &folder) == 0;
  g_note.folder_dev = examined ? folder.st_dev : 0;
  g_note.folder_ino = examined ? folder.st_ino : 0;
  g_note.folder_ctime_ns = examined ? ctime_ns(folder) : 0;
  std::snprintf(g_note.watched, sizeof g_note.watched, "%s", watched_path != nullptr ? watched_path : "");
  // Examined through the stored copy of the path, the same text vrex_install_changed uses later.
  g_note.identity = identity_of(g_note.watched[0] != '\0' ? g_note.watched : data_dir());
}

void install_forget_load() { g_note.recorded = false; }

}  // namespace vrex

using namespace vrex;

extern "C" VREX_API int vrex_install_changed(void) {
  if (!g_note.recorded) return 1;
  char link[kPathCap];
  data_path(link, sizeof link, kInstallLink);
  char target[kTargetCap];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
    if (!g_note.linked || std::strcmp(target, g_note.target) != 0) return 1;
    struct stat folder;
    // stat follows the link to the folder, so a folder rebuilt under the same name shows up by
    // device, inode or change time; one that cannot be examined counts as changed.
    return stat(link, &folder) != 0 || folder.st_dev != g_note.folder_dev || folder.st_ino != g_note.folder_ino ||
                   ctime_ns(folder) != g_note.folder_ctime_ns
               ? 1
               : 0;
  }
  // The load came through a link that can no longer be read, which is a change in itself.
  if (g_note.linked) return 1;
  return same(identity_of(g_note.watched[0] != '\0' ? g_note.watched : data_dir()), g_note.identity) ? 0 : 1;
}
