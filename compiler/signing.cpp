/*
 * Loads an Ed25519 private key once and wraps it in a closure that signs each manifest handed to
 * it later. Load failures are reported through *error, while a failed signature throws
 * std::runtime_error. The closure shares ownership of the key, so copies of the signer stay usable
 * after load_signer returns.
 */
#include "compiler/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "db/signature.h"

namespace vrex::compiler {

ManifestSigner load_signer(const std::string &key_path, std::string *error, std::string *warning) {
  FILE *f = std::fopen(key_path.c_str(), "rb");
  if (f == nullptr) {
    *error = key_path + ": cannot open the signing key: " + std::strerror(errno);
    return {};
  }
  struct stat st;
  // 077 covers the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0.
  if (fstat(fileno(f), &st) == 0 && (st.st_mode & 077) != 0)
    *warning = key_path + ": the signing key can be read by its group or by others (chmod 600 it)";
  EVP_PKEY *raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (raw == nullptr || EVP_PKEY_id(raw) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(raw);
    *error = key_path + ": not a PEM Ed25519 private key";
    return {};
  }
  const std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  return [key, key_path](const std::string &manifest) {
    unsigned char sig[db::kSignatureSize];
    std::size_t len = sizeof sig;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing and signs the whole
    // message in one call.
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(manifest.data()),
                                   manifest.size()) == 1 &&
                    len == sizeof sig;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error(key_path + ": cannot sign the manifest");
    return std::string(reinterpret_cast<const char *>(sig), len);
  };
}

}  // namespace vrex::compiler
