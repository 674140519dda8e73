// Signed installs: an install's manifest ".vrex-manifest" may carry an Ed25519 signature of its
// exact bytes in ".vrex-manifest.sig" (64 raw bytes) beside it. The public keys a machine trusts
// are the "*.pem" files (PEM public keys) of one folder, fixed when the library is built
// (VREX_TRUSTED_KEYS_DIR); while that folder holds a key, only a manifest signed by one of them is
// accepted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vrex::db {

inline constexpr const char *kSignatureName = ".vrex-manifest.sig";
inline constexpr std::size_t kSignatureSize = 64;

// The trusted-key folder in force, with its trailing "/".
const char *trusted_keys_dir();
// Points the trusted-key folder elsewhere (NULL restores the build setting). Tests and the
// installer's option only; not exported from the library.
void set_trusted_keys_dir_for_tests(const char *dir);

enum class Trust {
  kNoTrustedKeys,  // the folder holds no usable key: nothing to check against
  kTrusted,        // signed by one of the folder's keys
  kUnsigned,       // no signature
  kUnknownKey,     // a signature (of any size) that none of the folder's keys verifies
};

// Checks signature over message against the Ed25519 public keys in the folder keys_dir.
// signature NULL: unsigned. Reads the folder each call (load and install time only).
Trust check_signature(const char *keys_dir, const void *message, std::size_t size, const void *signature,
                      std::size_t signature_size);

// For the loader: the manifest bytes of the install folder open on dir_fd checked against the
// trusted keys, with the signature file read from that folder (recorded in the load report when
// a key is trusted). NULL when accepted (or when no key is trusted), else the reason: "unsigned
// manifest" or "manifest signed by an unknown key".
const char *manifest_refusal(int dir_fd, const void *manifest, std::size_t size);

// Whether the trusted-key folder in force holds a usable key (signatures are checked at all).
bool keys_trusted();

// The reason text for a refusing trust (kUnsigned, kUnknownKey), or NULL.
const char *refusal_text(Trust t);

}  // namespace vrex::db
