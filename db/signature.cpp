/*
 * Decides whether an install's manifest may be used, by trying its signature against each usable
 * key in the trusted-key folder. The loader enters through manifest_refusal, which reads the
 * signature file and hands it with the manifest bytes to check_signature; the resulting Trust is
 * then recorded in the load report and turned into a refusal text or NULL. NULL covers both a
 * verified signature and a folder with no usable key. The folder path is process-wide state that
 * the override can switch.
 */
#include "db/signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "db/load_report.h"

#ifndef VREX_TRUSTED_KEYS_DIR
#error "VREX_TRUSTED_KEYS_DIR is set by the build"
#endif

namespace vrex::db {

namespace {

constexpr std::size_t kDirCap = 4096;
char g_override[kDirCap];
bool g_overridden = false;

// A public key file is small; anything larger is not one.
constexpr long kKeyFileMax = 16 * 1024;

// The name needs at least one character before the suffix: "a.pem" passes with n = 5, ".pem" alone
// does not.
bool ends_with_pem(const char *name) {
  const std::size_t n = std::strlen(name);
  return n > 4 && std::strcmp(name + n - 4, ".pem") == 0;
}

// The Ed25519 public key in the regular file name of the folder dir_fd, or NULL.
EVP_PKEY *read_public_key(int dir_fd, const char *name) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so a key linked into the
  // folder is skipped.
  const int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kKeyFileMax) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  // Closes fd too, since the stream took it over; a separate close is needed only while fdopen has
  // not succeeded.
  std::fclose(f);
  // A key of another type is dropped here, so a folder holding only such keys counts as having
  // none.
  if (key != nullptr && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

// Reads exactly kSignatureSize bytes of signature, so the caller must have checked the size. The
// digest argument stays NULL because Ed25519 does its own hashing and takes the message in one
// call.
bool verifies(EVP_PKEY *key, const void *message, std::size_t size, const void *signature) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, static_cast<const unsigned char *>(signature), kSignatureSize,
                                   static_cast<const unsigned char *>(message), size) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

const char *trusted_keys_dir() { return g_overridden ? g_override : VREX_TRUSTED_KEYS_DIR; }

void set_trusted_keys_dir_for_tests(const char *dir) {
  g_overridden = dir != nullptr;
  if (dir == nullptr) return;
  const std::size_t n = std::strlen(dir);
  std::snprintf(g_override, sizeof g_override, "%s%s", dir, n > 0 && dir[n - 1] == '/' ? "" : "/");
}

Trust check_signature(const char *keys_dir, const void *message, std::size_t size, const void *signature,
                      std::size_t signature_size) {
  const int dir_fd = open(keys_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Trust::kNoTrustedKeys;
  // On success the stream owns dir_fd and closedir releases it.
  DIR *d = fdopendir(dir_fd);
  if (d == nullptr) {
    close(dir_fd);
    return Trust::kNoTrustedKeys;
  }
  bool any_key = false, trusted = false;
  while (const dirent *e = readdir(d)) {
    if (trusted || !ends_with_pem(e->d_name)) continue;
    EVP_PKEY *key = read_public_key(dirfd(d), e->d_name);
    if (key == nullptr) continue;
    // Set before the signature is looked at, so a failed or absent signature is told apart from a
    // folder without keys.
    any_key = true;
    trusted = signature != nullptr && signature_size == kSignatureSize && verifies(key, message, size, signature);
    EVP_PKEY_free(key);
  }
  closedir(d);
  if (!any_key) return Trust::kNoTrustedKeys;
  if (trusted) return Trust::kTrusted;
  return signature == nullptr ? Trust::kUnsigned : Trust::kUnknownKey;
}

// With a NULL signature no verification runs; a usable key gives kUnsigned, which is enough to
// answer.
bool keys_trusted() { return check_signature(trusted_keys_dir(), "", 0, nullptr, 0) != Trust::kNoTrustedKeys; }

const char *refusal_text(Trust t) {
  switch (t) {
    case Trust::kUnsigned:
      return "unsigned manifest";
    case Trust::kUnknownKey:
      return "manifest signed by an unknown key";
    default:
      return nullptr;
  }
}

const char *manifest_refusal(int dir_fd, const void *manifest, std::size_t size) {
  unsigned char signature[kSignatureSize + 1];
  std::size_t got = 0;
  const int fd = openat(dir_fd, kSignatureName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    // One byte more than a signature is read, so a longer file does not pass as one.
    for (ssize_t n; got < sizeof signature && (n = read(fd, signature + got, sizeof signature - got)) > 0;)
      got += static_cast<std::size_t>(n);
    close(fd);
  }
  // An empty signature file still passes a non-NULL pointer with got = 0, so it ends as
  // kUnknownKey and not as kUnsigned.
  const Trust trust = check_signature(trusted_keys_dir(), manifest, size, fd >= 0 ? signature : nullptr, got);
  if (trust == Trust::kTrusted)
    load_report_add_installed(kSignatureName, VREX_LOAD_FILE_USED, "");
  else if (trust == Trust::kUnknownKey)
    load_report_add_installed(kSignatureName, VREX_LOAD_FILE_REFUSED, "signed by no trusted key");
  else if (trust == Trust::kUnsigned)
    load_report_add_installed(kSignatureName, VREX_LOAD_FILE_ABSENT, "no such file");
  return refusal_text(trust);
}

}  // namespace vrex::db
