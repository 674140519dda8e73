// Signing an install's manifest with an Ed25519 private key (PEM file, as made by
// `openssl genpkey -algorithm ed25519`); the signature file ".vrex-manifest.sig" holds the 64 raw
// bytes of the signature of the manifest's exact bytes.
#pragma once

#include <string>

#include "compiler/compile_rules.h"

namespace vrex::compiler {

// Reads the private key in key_path and returns a signer for InstallOptions::sign, or an empty
// signer with *error set. *warning is set (the signer still returned) when the key file can be
// read by its group or by others.
ManifestSigner load_signer(const std::string &key_path, std::string *error, std::string *warning);

}  // namespace vrex::compiler
