// The install a load reads from. When the data directory holds the current-install link
// (kInstallLink), a load resolves it once, opens the install folder it names and opens every
// installed file relative to that folder, so that one load sees the files of one install whatever
// a writer switches meanwhile; the folder stays open for the per-script rules read at check time
// and is closed on release. Without the link the data directory itself is the install (files
// put there by any writer of the formats), read exactly as before.
//
// Manifest (kManifestName inside the install, text, one item a line):
//   "vrex-manifest 1"
//   "signature <decimal 32-bit signature of the rule set>"
//   "file <size in bytes> <SHA-256, 64 lower-case hex digits> <path relative to the install>"  (any number)
//   "end <number of file lines>"
// When the install has one, every file opened through install_open() must be listed with its
// size and digest and match them; a file that is not listed or does not match is refused, and a
// manifest that cannot be read or parsed refuses every file.
//
// Fast digests (kFastDigestsName inside the install, written by the rules compiler and listed in
// the manifest like any file; text, one item a line):
//   "vrex-fast-digests 1"
//   "file <size> <XXH3-128, 32 lower-case hex digits> <SHA-256 as the manifest lists it> <path>"  (any number)
//   "checked <size> <XXH3-128> <SHA-256> <path>"  (any number; counted with the file lines)
//   "end <number of file lines>"
// A "checked" line is written only for a file its writer made and ran the loader's own checks over
// (a database and the index built from it): a load may skip the checks that only catch damage for
// it (install_vouched). A file carried over from an earlier install, or written by another writer,
// gets a "file" line and is checked in full.
// A line counts for a file only while the manifest lists that file with the same size and SHA-256
// (a manifest rewritten for one file by another writer leaves that file to SHA-256). Unless trusted
// keys are configured (the file digests must then stay collision resistant), such a file is
// checked by its XXH3-128 instead of its SHA-256: the manifest of an unsigned install guards
// against damaged and half-written files, which a 128-bit digest tells as well. A list that is not
// the manifest's (its SHA-256 differs) or does not parse is ignored: every file is checked by
// SHA-256. The manifest's format is unchanged, so libraries that know no fast list read the install.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace vrex {

// ---- Manifest text --------------------------------------------------------------------------

struct ManifestEntry {
  const char *path;  // NUL-terminated, inside the parsed text
  std::uint64_t size;
  unsigned char digest[32];
};

// Parses a manifest held in text (size bytes, modified in place: line ends become NULs).
// entries (cap of them) receives the file lines in file order, *count their number. false when the
// text is not a whole manifest (bad head or line, no end line, a count that differs, more files
// than cap). entries NULL only counts. Paths given twice are the caller's to refuse.
bool parse_manifest(char *text, std::size_t size, ManifestEntry *entries, std::size_t cap, std::size_t *count,
                    std::int32_t *signature);

// SHA-256 of size bytes.
void sha256_bytes(const void *data, std::size_t size, unsigned char out[32]);

struct FastDigestEntry {
  const char *path;  // NUL-terminated, inside the parsed text
  std::uint64_t size;
  unsigned char fast[16];  // XXH3-128, canonical (big-endian) bytes
  unsigned char sha256[32];
  bool checked;  // a "checked" line: the writer ran the loader's checks over these very bytes
};

// Parses a fast-digest list held in text as parse_manifest does a manifest.
bool parse_fast_digests(char *text, std::size_t size, FastDigestEntry *entries, std::size_t cap, std::size_t *count);

// XXH3-128 of size bytes, canonical (big-endian) bytes.
void fast_digest_bytes(const void *data, std::size_t size, unsigned char out[16]);

// Size and SHA-256 of the whole file open on fd, read through one private mapping. false when it
// cannot be examined or mapped.
bool sha256_fd(int fd, std::uint64_t *size, unsigned char out[32]);
// The same with the file's XXH3-128.
bool fast_digest_fd(int fd, std::uint64_t *size, unsigned char out[16]);

// ---- The install held by the process -------------------------------------------------------

// Forgets any install held, then resolves the link once, opens the folder it names (or the data
// directory when there is no link), takes a shared lock on it (the compiler removes no install
// folder that is locked; closing the folder releases it) and reads its manifest. false when no folder could be opened;
// every install_open() then fails.
bool install_acquire();
// Closes the folder and forgets the manifest; harmless when nothing is held.
void install_release();
bool install_held();
// The held folder's descriptor, or -1.
int install_dir_fd();
// Whether the held install came through the link, and whether it has a manifest.
bool install_is_linked();
bool install_has_manifest();
// Hex SHA-256 of the held install's manifest file as read ("" when it has none or it could not be read).
const char *install_manifest_digest();

// Opens rel (a path relative to the install, no leading "/") read-only. Under a manifest the open
// file must match its entry; a refused file gives -1 with errno EBADMSG. Other failures give -1
// with the system's errno. The caller closes the descriptor. Every open is recorded in the load
// report (used, refused with the manifest's reason, or absent).
int install_open(const char *rel);
// install_open, and the whole file mapped private (read-only, or writable: a store makes a private
// copy of its page; hint: the address wished for) into *base, *length bytes; under a manifest the
// check reads that mapping (no second one). *base is NULL when the file is empty or cannot be
// mapped; the caller unmaps it.
int install_open_mapped(const char *rel, void *hint, bool writable, void **base, std::size_t *length);
// Whether rel, opened through install_open() in the held install, matched its manifest entry and
// the compiler's fast-digest list lists it on a "checked" line with that entry's size and SHA-256:
// its bytes are then the very ones the compiler wrote and checked as a load does, and the reader
// may skip the checks that only catch damage.
bool install_vouched(const char *rel);
// Files of the held install checked so far by SHA-256 and by their fast digest (for tests).
struct InstallDigestCounts {
  unsigned sha256;
  unsigned fast;
};
InstallDigestCounts install_digest_counts();
// The SHA-256 that the held install's manifest lists for rel: false when there is no sound
// manifest or it does not list rel.
bool install_manifest_digest(const char *rel, unsigned char out[32]);
// fstatat() of rel in the held install (following links); -1 with errno when it fails.
int install_stat(const char *rel, struct stat *st);
// The path of rel in the held install, for messages and vrex_get_current_db_path: the data
// directory, the install folder's name and rel (just the data directory and rel without a link).
void install_path(char *out, std::size_t cap, const char *rel);

// Uses the held install for the life of the object, or one acquired for it alone when none is
// held (a host may load the exclude list or map the second-generation file outside a load).
class InstallUse {
 public:
  InstallUse() : own_(!install_held()) {
    if (own_) install_acquire();
  }
  ~InstallUse() {
    if (own_) install_release();
  }
  InstallUse(const InstallUse &) = delete;
  InstallUse &operator=(const InstallUse &) = delete;

 private:
  bool own_;
};

// ---- What vrex_install_changed compares -----------------------------------------------------

// Records what a load (successful or not) read from: the link's target, or, without a link, the
// identity of watched_path (the database file it chose, NULL or "" for none) and of the data
// directory. Called by vrex_make_global_copy with the install still held.
void install_note_load(const char *watched_path);
// Forgets the recorded load: vrex_install_changed answers 1 until the next load.
void install_forget_load();

}  // namespace vrex
