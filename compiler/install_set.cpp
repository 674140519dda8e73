// All-or-nothing installs: a complete install folder, flushed to disk with its manifest, switched to
// with one atomic rename of the data directory's current-install link.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/compile_rules.h"
#include "compiler/flow_prefilter.h"
#include "compiler/install_set.h"
#include "compiler/rules_builder.h"
#include "db/chain_index.h"
#include "db/install.h"
#include "db/loader.h"
#include "db/model_check.h"
#include "db/pd_database.h"
#include "db/pd_index.h"
#include "db/signature.h"
#include "util/paths.h"

namespace vrex::compiler {

namespace {

namespace rdb = vrex::rulesdb;

// The default argument is evaluated at the call, so errno is taken before the message is built.
// Callers that must close or unlink something first save errno and pass it, since that cleanup may
// overwrite it.
[[noreturn]] void fail(const std::string &what, const std::string &path, int error = errno) {
  throw std::runtime_error(path + ": " + what + ": " + std::strerror(error));
}

// Paths here are built by plain concatenation, so "data" has to become "data/", while "data/"
// stays as it is.
std::string with_slash(const std::string &dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Writes bytes to path (created or truncated) and flushes the file to disk.
void write_synced(const std::string &path, const void *data, std::size_t n) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot create", path);
  const bool written = std::fwrite(data, 1, n, f) == n;
  int error = written ? 0 : errno;
  // fsync covers only what the kernel already holds, so stdio's buffer has to be flushed first.
  // The file is closed whatever happened before, and the earliest error is the one reported.
  if (std::fflush(f) != 0 && error == 0) error = errno;
  if (error == 0 && fsync(fileno(f)) != 0) error = errno;
  if (std::fclose(f) != 0 && error == 0) error = errno;
  if (!written || error != 0) fail("cannot write", path, error != 0 ? error : EIO);
}

// Flushing a directory is what makes new or renamed entries in it durable; flushing the files
// alone does not promise that.
void fsync_path(const std::string &path, bool directory) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) fail("cannot open to flush", path);
  if (fsync(fd) != 0) {
    const int e = errno;
    close(fd);
    fail("cannot flush to disk", path, e);
  }
  if (close(fd) != 0) fail("cannot close", path);
}

void make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create directory", path);
}

void make_dirs(const std::string &path) {
  // The search starts at index 1 so that the leading slash of an absolute path does not yield an
  // empty name: "/a/b" creates "/a" here and "/a/b" after the loop.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    make_dir(path.substr(0, slash));
  make_dir(path);
}

void rename_checked(const std::string &from, const std::string &to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename to " + to, from);
}

// Removes path and everything below it (missing is fine); failures are left for the next run.
// Folders are made writable first: a sealed install is read-only.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    if (DIR *d = opendir(path.c_str())) {
      while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Sorted because readdir promises no order; this gives the manifest and the problem reports a
// stable order. A folder that cannot be opened yields an empty list.
std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file below dir (following no links), as paths relative to dir; folders in *dirs.
void walk(const std::string &dir, const std::string &rel, std::vector<std::string> *files,
          std::vector<std::string> *dirs) {
  for (const std::string &name : entries_of(dir + rel)) {
    const std::string r = rel + name;
    struct stat st;
    if (lstat((dir + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder is recorded before its contents, which lets seal() flush children before parents
      // by going through the list backwards.
      if (dirs != nullptr) dirs->push_back(r);
      walk(dir, r + "/", files, dirs);
    } else {
      files->push_back(r);
    }
  }
}

// Returns "" when path is missing or is not a link, which callers take as "no current install".
// readlink adds no terminator, so the string is built from the returned length.
std::string read_link(const std::string &path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Points the link at path to target with one rename of a fresh link over it.
void switch_link(const std::string &path, const std::string &target) {
  // symlink() cannot replace an existing name, so the link is made beside path and renamed over
  // it; a reader finds the old target or the new one, never a gap. A leftover of the same name is
  // unlinked first.
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) fail("cannot create link", tmp);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    fail("cannot rename to " + path, tmp, e);
  }
}

// Copies from to to (a new file), keeping from's modification time, flushed to disk.
void copy_file(const std::string &from, const std::string &to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open to carry over", from);
  struct stat st;
  if (fstat(in, &st) != 0) {
    const int e = errno;
    close(in);
    fail("cannot examine", from, e);
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int e = errno;
    close(in);
    fail("cannot create", to, e);
  }
  char buf[1 << 16];
  int error = 0;
  std::string failed_path = to;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      error = errno;
      failed_path = from;
      break;
    }
    if (n == 0) break;
    // write() may accept fewer bytes than asked, so the rest of the block is offered again from
    // where it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
    if (error != 0) break;
  }
  // Times are set after the last write, which would otherwise advance the modification time again,
  // and before fsync so that they are flushed with the data.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (error == 0 && futimens(out, times) != 0) error = errno;
  if (error == 0 && fsync(out) != 0) error = errno;
  if (close(out) != 0 && error == 0) error = errno;
  close(in);
  if (error != 0) fail("cannot carry over", failed_path, error);
}

// Files of the install by kind, relative to its folder.
const char *const kV1Files[] = {".rules", ".rulesdump", ".rulesindex"};
const char *const kV2Files[] = {".rules.v2", ".rules.v2index"};
constexpr const char *kVersionedDir = "sigs/PA_RULES_VERSION/";

// Carries over from the current set (folder src) what this install does not write: every file of
// an unwritten kind, and the other location (plain or versioned) of a written database kind.
void carry_over(const std::string &src, const std::string &staging, unsigned w, bool versioned) {
  // A file absent from src is skipped without error, so a kind that was never installed simply
  // stays absent. Folders are created only once there is a file to put in them.
  auto carry = [&](const std::string &rel) {
    struct stat st;
    if (stat((src + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::size_t slash = rel.rfind('/');
    if (slash != std::string::npos) make_dirs(staging + rel.substr(0, slash));
    copy_file(src + rel, staging + rel);
  };
  for (const char *f : kV1Files) {
    // With kWriteV1 set and versioned true, the plain ".rules" is carried over and the versioned
    // one is not, because the install is about to write it. With kWriteV1 clear, both locations
    // are carried.
    if (!(w & kWriteV1) || versioned) carry(f);
    if (!(w & kWriteV1) || !versioned) carry(std::string(kVersionedDir) + f);
  }
  for (const char *f : kV2Files) {
    if (!(w & kWriteV2) || versioned) carry(f);
    if (!(w & kWriteV2) || !versioned) carry(std::string(kVersionedDir) + f);
  }
  if (!(w & kWriteWhitelist)) carry("rules_whitelist");
  if (!(w & kWriteExclude)) carry("pd-combined-compiled");
  // The folder is carried whole or not at all: when script rules are written anew, files for
  // scripts that no longer have rules are left behind with the old install.
  if (!(w & kWriteScriptRules)) {
    std::vector<std::string> files;
    walk(src, "scriptward.compiled.rules/", &files, nullptr);
    for (const std::string &f : files) carry(f);
  }
}

std::string hex(const unsigned char *d, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // The high four bits come first, so the byte 0x1f becomes "1f".
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// The whole content of the file at path; false (errno set) when it cannot be read.
bool read_whole_file(const std::string &path, std::string *out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// Size and SHA-256 of a file as it is on disk, and its XXH3-128 when fast is set.
void digest_file(const std::string &path, std::uint64_t *size, unsigned char digest[32],
                 unsigned char *fast = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open to hash", path);
  std::uint64_t fast_size = 0;
  const bool ok = sha256_fd(fd, size, digest) && (fast == nullptr || fast_digest_fd(fd, &fast_size, fast));
  const int e = errno;
  close(fd);
  if (!ok || (fast != nullptr && fast_size != *size)) fail("cannot hash", path, e);
}

// What a writer of the index files found of the files it wrote: the database passed the loader's
// own checks, and the index was written beside it.
struct Checked {
  bool database = false;
  bool index = false;
};

// The chain index of the ".rulesdump" at dump_path, as a load builds it, with the prefilters
// (which a load does not build), written beside it as index_path with the dump's digest. Nothing
// is written when the dump cannot be mapped at its address here, fails the loader's checks or
// cannot be indexed: a load then builds the index itself.
Checked write_chain_index(const std::string &dump_path, const std::string &index_path) {
  std::string dump;
  if (!read_whole_file(dump_path, &dump)) fail("cannot read to index", dump_path, errno);
  Checked checked;
  brp_region_release_fn release = nullptr;
  void *region = brp_restore_mmap_dump(dump_path.c_str(), &release);
  if (region == nullptr) return checked;
  const std::size_t bytes = mapped_region_bytes(region);
  std::string image;
  if (region_table_is_sound(region, bytes)) {
    const auto *root = static_cast<const rules_root *>(brp_get_pointer_with_number(region, 0));
    if (root != nullptr && model_is_sound(region, bytes, root)) {
      checked.database = true;
      convert_patterns_to_host_byte_order(root);
      image = compiler::with_prefilters(root, chain_index_image(root));
    }
  }
  release(region);
  if (image.empty()) return checked;
  const std::string file = chain_index_file(image, dump.data(), dump.size());
  write_synced(index_path, file.data(), file.size());
  checked.index = true;
  return checked;
}

// The second-generation index of the database v2, as a load builds it, written as index_path with
// what binds it to the database. Nothing is written for a database a load would refuse.
Checked write_v2_index(const std::string &v2, const std::string &index_path) {
  Checked checked;
  const auto *base = reinterpret_cast<const unsigned char *>(v2.data());
  if (!pd_database_is_sound(base, v2.size())) return checked;
  checked.database = true;
  const std::string image = pd_index_image(base, v2.size());
  if (image.empty()) return checked;
  const std::string file = pd_index_file(image, base, v2.size());
  write_synced(index_path, file.data(), file.size());
  checked.index = true;
  return checked;
}

// Makes everything in staging read-only, every file 0444 and every folder 0555 (deepest first),
// and flushes each folder and staging itself to disk. Every worker maps the files of an install,
// and a write into a mapped file kills each of them (SIGBUS past a shortened end): an install is
// never written in place, and only its removal makes it writable again.
void flush_folders(const std::string &staging, const std::vector<std::string> &dirs) {
  std::vector<std::string> files;
  walk(staging, "", &files, nullptr);
  for (const std::string &f : files)
    if (chmod((staging + f).c_str(), 0444) != 0) fail("cannot make read-only", staging + f);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (chmod((staging + *it).c_str(), 0555) != 0) fail("cannot make read-only", staging + *it);
    fsync_path(staging + *it, true);
  }
  if (chmod(staging.c_str(), 0555) != 0) fail("cannot make read-only", staging);
  fsync_path(staging, true);
}

// Writes the fast-digest list and the manifest of every file in staging (and the manifest's
// signature when sign is set), then flushes every file and folder to disk. The list is written
// first: the manifest lists it like any other file. The files named in checked (relative to
// staging) get "checked" lines: this run wrote them and ran the loader's checks over them.
void seal(const std::string &staging, std::int32_t signature, const ManifestSigner &sign,
          const std::set<std::string> &checked = {}) {
  std::vector<std::string> files, dirs;
  walk(staging, "", &files, &dirs);
  struct Digests {
    std::uint64_t size = 0;
    unsigned char sha256[32];
  };
  std::map<std::string, Digests> digests;
  std::string fast = "vrex-fast-digests 1\n";
  for (const std::string &f : files) {
    if (f == kManifestName || f == kFastDigestsName) continue;
    if (f.find('\n') != std::string::npos) throw std::runtime_error(staging + f + ": a file name with a line end");
    Digests &d = digests[f];
    unsigned char xxh[16];
    digest_file(staging + f, &d.size, d.sha256, xxh);
    fsync_path(staging + f, false);
    fast += (checked.count(f) != 0 ? "checked " : "file ") + std::to_string(d.size) + " " + hex(xxh, 16) + " " + hex(d.sha256, 32) + " " + f + "\n";
  }
  fast += "end " + std::to_string(digests.size()) + "\n";
  write_synced(staging + kFastDigestsName, fast.data(), fast.size());
  Digests &list = digests[kFastDigestsName];
  digest_file(staging + kFastDigestsName, &list.size, list.sha256);
  files.clear();
  walk(staging, "", &files, nullptr);
  std::string text = "vrex-manifest 1\nsignature " + std::to_string(signature) + "\n";
  std::size_t listed = 0;
  for (const std::string &f : files) {
    if (f == kManifestName) continue;
    const Digests &d = digests.at(f);
    text += "file " + std::to_string(d.size) + " " + hex(d.sha256, 32) + " " + f + "\n";
    ++listed;
  }
  text += "end " + std::to_string(listed) + "\n";
  write_synced(staging + kManifestName, text.data(), text.size());
  if (sign) {
    const std::string sig = sign(text);
    write_synced(staging + db::kSignatureName, sig.data(), sig.size());
  }
  flush_folders(staging, dirs);
}

// Holds an exclusive record lock over the whole file at path (created when missing) until closed.
class ExclusiveLock {
 public:
  // These are POSIX record locks, which belong to the process: closing another descriptor of the
  // same file in this process would drop the lock, and two threads do not exclude each other.
  // Nothing may open and close the lock file while an object holds it.
  explicit ExclusiveLock(const std::string &path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("cannot open", path);
    // Zeroed start and length mean the range runs from the first byte to the end of the file,
    // however long it grows.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    // F_SETLKW sleeps until the lock is free; a signal can interrupt that wait, which is then
    // resumed.
    while ((rc = fcntl(fd_, F_SETLKW, &fl)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int e = errno;
      // A constructor that throws gets no destructor call, so the descriptor is closed here.
      close(fd_);
      fail("cannot lock", path, e);
    }
  }
  ~ExclusiveLock() { close(fd_); }  // closing releases the lock
  ExclusiveLock(const ExclusiveLock &) = delete;
  ExclusiveLock &operator=(const ExclusiveLock &) = delete;

 private:
  int fd_ = -1;
};

// Number of an install folder's name, or 0 for another name.
unsigned long long install_number(const std::string &name) {
  if (!starts_with(name, kInstallFolderPrefix)) return 0;
  const std::string digits = name.substr(std::strlen(kInstallFolderPrefix));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(digits.c_str(), nullptr, 10);
}

// Removes the old install folder name unless a process holds it. Every process that loads an
// install holds a shared lock on its folder until it lets it go (db/install.cpp), because it reads
// per-script rules from it at check time, however many installs come meanwhile. Under the
// exclusive lock the folder is first renamed out of reach, so a reader that opened it by name
// just before finds the name gone once it has its lock, and looks for the current one again.
void remove_unless_held(const std::string &base, const std::string &name) {
  const int fd = open((base + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    const std::string doomed = base + kRemovingFolderPrefix + name.substr(std::strlen(kInstallFolderPrefix));
    if (std::rename((base + name).c_str(), doomed.c_str()) == 0) remove_tree(doomed);
  }
  close(fd);  // also releases the lock
}

// Removes staging folders, stray temporary links, folders left half removed, and every install
// folder other than the current and the previous one that no process holds (a held one goes in a
// later run). The previous install is always kept: a reader that resolved the link just before the
// switch is about to open it.
void clean(const std::string &base) {
  const std::string current = read_link(base + kInstallLink), previous = read_link(base + kPreviousInstallLink);
  for (const std::string &name : entries_of(base)) {
    const bool staging = starts_with(name, kStagingFolderPrefix) || starts_with(name, kRemovingFolderPrefix);
    if (install_number(name) != 0 && name != current && name != previous) {
      remove_unless_held(base, name);
      continue;
    }
    const bool stray_link = name.find(".tmp-") != std::string::npos &&
                            (starts_with(name, kInstallLink) || starts_with(name, kPreviousInstallLink) ||
                             name.find(".vrex-link.tmp-") != std::string::npos);
    if (staging || stray_link) remove_tree(base + name);
  }
}

// The fixed names of the data directory (what the install holds at its top) as links through
// the current-install link, for readers that open them by path.
void link_fixed_names(const std::string &base, const std::string &install) {
  for (const std::string &name : entries_of(install)) {
    if (name == kManifestName || name == kFastDigestsName || name == db::kSignatureName) continue;
    const std::string path = base + name, target = std::string(kInstallLink) + "/" + name;
    if (read_link(path) == target) continue;
    const std::string tmp = base + name + ".vrex-link.tmp-" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) fail("cannot create link", tmp);
    if (std::rename(tmp.c_str(), path.c_str()) == 0) continue;
    // A folder of a plain data directory is in the way: swapped with the link in one step, then
    // removed.
    if ((errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
        renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      remove_tree(tmp);
      continue;
    }
    const int e = errno;
    unlink(tmp.c_str());
    fail("cannot replace by a link through " + std::string(kInstallLink), path, e);
  }
}

}  // namespace

namespace {

// Fills a staging folder (its path ends with "/"); current is the folder of the install in force
// (the data directory itself when there is no link), also ending with "/".
using StageFill = std::function<void(const std::string &staging, const std::string &current)>;

// One new install of the data directory dir: under the writer lock, a fresh staging folder is
// filled, renamed to the next install folder and made current with one rename of the link.
std::string install_staged(const std::string &dir, const StageFill &fill) {
  const std::string base = with_slash(dir);
  std::string staging, final_dir;
  bool switched = false;
  try {
    make_dirs(base.substr(0, base.size() - 1));
    const ExclusiveLock writer(base + kWriterLockName);
    clean(base);

    staging = base + kStagingFolderPrefix + std::to_string(getpid()) + "/";
    remove_tree(staging);
    make_dir(staging.substr(0, staging.size() - 1));
    const std::string current = read_link(base + kInstallLink);
    fill(staging, current.empty() ? base : base + current + "/");

    unsigned long long next = 1;
    for (const std::string &name : entries_of(base)) next = std::max(next, install_number(name) + 1);
    char name[64];
    std::snprintf(name, sizeof name, "%s%06llu", kInstallFolderPrefix, next);
    final_dir = base + name;
    rename_checked(staging.substr(0, staging.size() - 1), final_dir);
    staging.clear();
    const std::string lock = base + kLockFileName;
    struct stat st;
    if (stat(lock.c_str(), &st) != 0) write_synced(lock, "", 0);
    fsync_path(base, true);

    {
      // Readers restoring ".rules" under the shared lock are waited for.
      const ExclusiveLock held(lock);
      switch_link(base + kInstallLink, name);
      fsync_path(base, true);
    }
    switched = true;
    if (!current.empty() && current != name) switch_link(base + kPreviousInstallLink, current);
    link_fixed_names(base, final_dir);
    fsync_path(base, true);
    clean(base);
  } catch (const std::exception &e) {
    if (!staging.empty()) remove_tree(staging);
    if (!switched && !final_dir.empty()) remove_tree(final_dir);
    return e.what();
  }
  return "";
}

}  // namespace

std::string install_compiled(const Compiled &c, const std::string &dir, const InstallOptions &options) {
  return install_staged(dir, [&](const std::string &staging, const std::string &current) {
    const unsigned w = options.outputs;
    carry_over(current, staging, w, options.versioned);
    const std::string db_dir = options.versioned ? staging + kVersionedDir : staging;
    if (w & (kWriteV1 | kWriteV2)) make_dirs(db_dir.substr(0, db_dir.size() - 1));
    auto write_bytes = [](const std::string &path, const std::string &bytes) {
      write_synced(path, bytes.data(), bytes.size());
    };
    // The databases and indexes this run writes and checks as a load would; files carried over
    // from the current install are checked in full when loaded.
    std::set<std::string> checked;
    const std::string rel_dir = options.versioned ? kVersionedDir : "";
    auto note = [&](const Checked &k, const char *database, const char *index) {
      if (k.database) checked.insert(rel_dir + database);
      if (k.database && k.index) checked.insert(rel_dir + index);
    };
    if (w & kWriteV1) {
      rdb::write_rules(c.v1, db_dir + ".rules", rdb::kBothForms);  // ".rules", then ".rulesdump"
      note(write_chain_index(db_dir + ".rulesdump", db_dir + ".rulesindex"), ".rulesdump", ".rulesindex");
    }
    if (w & kWriteV2) {
      write_bytes(db_dir + ".rules.v2", c.v2);
      note(write_v2_index(c.v2, db_dir + ".rules.v2index"), ".rules.v2", ".rules.v2index");
    }
    if (w & kWriteWhitelist) write_bytes(staging + "rules_whitelist", c.whitelist);
    if (w & kWriteExclude) write_bytes(staging + "pd-combined-compiled", c.exclude);
    if (w & kWriteScriptRules) {
      const std::string sr = staging + "scriptward.compiled.rules/";
      make_dir(sr.substr(0, sr.size() - 1));
      for (const auto &[stem, rules] : c.script_rules) rdb::write_script_rules(rules, sr, stem);
      rdb::write_script_rules_index(c.script_index, sr);
    }
    seal(staging, c.signature, options.sign, checked);
  });
}

std::string install_files(const std::string &dir, const std::string &manifest, const std::string &signature,
                          const std::vector<InstallFile> &files) {
  return install_staged(dir, [&](const std::string &staging, const std::string &) {
    std::vector<std::string> dirs;
    for (const InstallFile &f : files) {
      for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
        const std::string sub = f.path.substr(0, slash);
        if (std::find(dirs.begin(), dirs.end(), sub) == dirs.end()) {
          make_dir(staging + sub);
          dirs.push_back(sub);
        }
      }
      write_synced(staging + f.path, f.data, f.size);
    }
    write_synced(staging + kManifestName, manifest.data(), manifest.size());
    if (!signature.empty()) write_synced(staging + db::kSignatureName, signature.data(), signature.size());
    std::sort(dirs.begin(), dirs.end());
    flush_folders(staging, dirs);
  });
}

std::string hex_digest(const unsigned char digest[32]) { return hex(digest, 32); }

std::string install_digest(const std::string &dir) {
  const std::string base = with_slash(dir);
  const std::string current = read_link(base + kInstallLink);
  const std::string manifest = (current.empty() ? base : base + current + "/") + kManifestName;
  const int fd = open(manifest.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::uint64_t size = 0;
  unsigned char digest[32];
  const bool ok = sha256_fd(fd, &size, digest);
  close(fd);
  return ok ? hex(digest, 32) : "";
}

bool verify_install(const std::string &dir, std::vector<std::string> *problems, std::size_t *files,
                    std::int32_t *signature, std::string *folder) {
  const std::string base = with_slash(dir);
  const std::string current = read_link(base + kInstallLink);
  const std::string install = current.empty() ? base : base + current + "/";
  *folder = install;
  *files = 0;
  *signature = 0;
  struct stat st;
  if (stat(install.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    problems->push_back("missing: " + install + " (" + std::strerror(errno == 0 ? ENOTDIR : errno) + ")");
    return false;
  }
  const std::string manifest_path = install + kManifestName;
  std::string text;
  if (!read_whole_file(manifest_path, &text)) {
    problems->push_back("missing: " + manifest_path + " (" + std::strerror(errno) + ")");
    return false;
  }
  std::vector<ManifestEntry> entries(std::count(text.begin(), text.end(), '\n') + 1);
  std::size_t count = 0;
  if (!parse_manifest(text.data(), text.size(), entries.data(), entries.size(), &count, signature)) {
    problems->push_back("damaged: " + manifest_path + " (not a whole manifest)");
    return false;
  }
  entries.resize(count);
  *files = count;
  std::set<std::string> listed;
  std::map<std::string, const ManifestEntry *> intact;  // the files that match their line
  for (const ManifestEntry &e : entries) {
    const std::string path = install + e.path;
    if (!listed.insert(e.path).second) {
      problems->push_back("damaged: " + manifest_path + " (lists " + e.path + " twice)");
      continue;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      problems->push_back("missing: " + path + " (" + std::strerror(errno) + ")");
      continue;
    }
    std::uint64_t size = 0;
    unsigned char digest[32];
    const bool hashed = sha256_fd(fd, &size, digest);
    close(fd);
    if (!hashed)
      problems->push_back("damaged: " + path + " (cannot be read)");
    else if (size != e.size)
      problems->push_back("damaged: " + path + " (" + std::to_string(size) + " bytes, " + std::to_string(e.size) +
                          " listed)");
    else if (std::memcmp(digest, e.digest, 32) != 0)
      problems->push_back("damaged: " + path + " (SHA-256 differs)");
    else
      intact[e.path] = &e;
  }
  // The fast digests an unsigned load checks by, when the list itself is intact.
  std::string fast;
  if (intact.count(kFastDigestsName) != 0 && read_whole_file(install + kFastDigestsName, &fast)) {
    std::vector<FastDigestEntry> lines(std::count(fast.begin(), fast.end(), '\n') + 1);
    std::size_t n = 0;
    if (!parse_fast_digests(fast.data(), fast.size(), lines.data(), lines.size(), &n))
      problems->push_back("damaged: " + install + kFastDigestsName + " (not a whole list)");
    for (std::size_t i = 0; i < n; ++i) {
      // Lines that do not carry the manifest's own line are not used by loads: not checked here.
      const auto it = intact.find(lines[i].path);
      if (it == intact.end() || it->second->size != lines[i].size || std::memcmp(it->second->digest, lines[i].sha256, 32) != 0)
        continue;
      const std::string path = install + lines[i].path;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::uint64_t size = 0;
      unsigned char xxh[16];
      const bool hashed = fd >= 0 && fast_digest_fd(fd, &size, xxh);
      if (fd >= 0) close(fd);
      if (!hashed)
        problems->push_back("damaged: " + path + " (cannot be read)");
      else if (std::memcmp(xxh, lines[i].fast, 16) != 0)
        problems->push_back("damaged: " + path + " (XXH3-128 differs from " + kFastDigestsName + ")");
    }
  }
  std::vector<std::string> present;
  walk(install, "", &present, nullptr);
  for (const std::string &p : present)
    if (p != kManifestName && p != db::kSignatureName && listed.count(p) == 0)
      problems->push_back("extra: " + install + p);
  return problems->empty();
}

}  // namespace vrex::compiler
