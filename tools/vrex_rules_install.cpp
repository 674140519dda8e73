// vrex_rules_install: installs a signed bundle into a data directory (see man/vrex_rules_install.1).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/bundle.h"
#include "compiler/install_set.h"
#include "db/install.h"
#include "db/signature.h"
#include "util/paths.h"

#ifndef VREX_VERSION_TEXT
// Used when the build passes no version of its own, so that --version still prints something.
#define VREX_VERSION_TEXT "unknown"
#endif

namespace {

// Exit statuses.
constexpr int kOk = 0;
// Covers every failure before installation starts: a file that cannot be read or parsed as well as
// one whose signature is not accepted.
constexpr int kRefused = 1;
constexpr int kUsage = 2;
// Returned only after the bundle has passed its checks, so a caller can tell a bad bundle from a
// data directory that could not be written.
constexpr int kWriteFailed = 3;

void usage(FILE *to) {
  std::fprintf(to,
               "Usage: vrex_rules_install [OPTION]... BUNDLE\n"
               "Check the signed bundle BUNDLE (made by vrex_rules_compile --bundle) against the trusted\n"
               "public keys and its manifest, and install it as the data directory's new install.\n"
               "\n"
               "  -o, --output DIR        install into DIR (default: %s)\n"
               "      --trusted-keys DIR  the folder of trusted public keys (*.pem; default: %s)\n"
               "  -n, --check             check the bundle only, install nothing\n"
               "  -q, --quiet             print nothing on success\n"
               "  -h, --help              show this help and exit\n"
               "  -V, --version           show the version and exit\n"
               "\n"
               "Exit status: 0 success, 1 the bundle is refused (nothing installed), 2 usage error,\n"
               "3 the install could not be written (the install in force is kept).\n",
               vrex::data_dir(), vrex::db::trusted_keys_dir());
}

// The bundle file, mapped read-only for the life of the object.
class MappedFile {
 public:
  // A constructor cannot return a status, so failure shows as data() staying null with the reason
  // in error(). Callers must test data() before using the bytes.
  explicit MappedFile(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    struct stat st;
    // A directory can also be opened read-only, so the type is checked here. The size reported for
    // a regular file is what sets the mapping's length below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = "not a regular file";
    } else if (st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void *m = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m == MAP_FAILED)
        error_ = std::strerror(errno);
      else
        data_ = static_cast<const unsigned char *>(m);
    } else {
      // mmap rejects a length of zero, so an empty file gets a non-null pointer to a static string
      // instead. It then counts as read, with size 0, and is left to read_bundle to judge.
      data_ = reinterpret_cast<const unsigned char *>("");
    }
    // The mapping stays valid once the descriptor is closed. The error text was copied earlier, so
    // close cannot disturb it through errno.
    close(fd);
  }
  ~MappedFile() {
    // Both tests are needed: a failed mmap leaves size_ set with data_ null, and an empty file
    // leaves data_ set with size_ 0. Neither has a mapping to release.
    if (data_ != nullptr && size_ > 0) munmap(const_cast<unsigned char *>(data_), size_);
  }
  // A copy would hold the same address and unmap it a second time.
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  const unsigned char *data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::string &error() const { return error_; }

 private:
  const unsigned char *data_ = nullptr;
  std::size_t size_ = 0;
  std::string error_;
};

}  // namespace

int main(int argc, char **argv) {
  std::string output = vrex::data_dir();
  const char *bundle = nullptr;
  bool check_only = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return kOk;
    } else if (a == "-V" || a == "--version") {
      std::printf("vrex_rules_install %s\n", VREX_VERSION_TEXT);
      return kOk;
    } else if ((a == "-o" || a == "--output" || a == "--trusted-keys") && i + 1 < argc) {
      if (a == "--trusted-keys")
        vrex::db::set_trusted_keys_dir_for_tests(argv[++i]);
      else
        output = argv[++i];
    } else if (a == "-n" || a == "--check") {
      check_only = true;
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A value option given as the last argument also ends here, because its own branch requires
      // a following argument. That is why the message names both causes.
      std::fprintf(stderr, "vrex_rules_install: unknown option or missing value: %s\n", a.c_str());
      usage(stderr);
      return kUsage;
    } else if (bundle != nullptr) {
      std::fprintf(stderr, "vrex_rules_install: one bundle only\n");
      return kUsage;
    } else {
      // A lone "-" reaches this branch too, since the option test needs more than one character;
      // it is taken as a file name.
      bundle = argv[i];
    }
  }
  if (bundle == nullptr || output.empty()) {
    usage(stderr);
    return kUsage;
  }

  const MappedFile file(bundle);
  if (file.data() == nullptr) {
    std::fprintf(stderr, "vrex_rules_install: %s: cannot be read: %s\n", bundle, file.error().c_str());
    return kRefused;
  }
  vrex::compiler::BundleContents contents;
  // The returned text is the reason for refusal, and an empty string means success. install_files
  // below follows the same convention.
  const std::string problem = vrex::compiler::read_bundle(file.data(), file.size(), &contents);
  if (!problem.empty()) {
    std::fprintf(stderr, "vrex_rules_install: %s: refused: %s\n", bundle, problem.c_str());
    return kRefused;
  }
  // Read only after the options are parsed, so that --trusted-keys has taken effect. The check and
  // the refusal message use the same folder.
  const char *keys = vrex::db::trusted_keys_dir();
  // The signature is checked over the manifest bytes alone. An empty signature is passed as null
  // with length 0.
  const vrex::db::Trust trust = vrex::db::check_signature(
      keys, contents.manifest.data(), contents.manifest.size(),
      contents.signature.empty() ? nullptr : contents.signature.data(), contents.signature.size());
  if (trust != vrex::db::Trust::kTrusted) {
    if (trust == vrex::db::Trust::kNoTrustedKeys)
      std::fprintf(stderr, "vrex_rules_install: %s: refused: no trusted public key (*.pem) in %s\n", bundle, keys);
    else
      std::fprintf(stderr, "vrex_rules_install: %s: refused: %s\n", bundle,
                   trust == vrex::db::Trust::kUnsigned ? "unsigned bundle" : "bundle signed by an unknown key");
    return kRefused;
  }
  unsigned char digest[32];
  // The SHA-256 of the manifest is the install's printed identity, so --check and a real install
  // report the same value for the same bundle.
  vrex::sha256_bytes(contents.manifest.data(), contents.manifest.size(), digest);
  // Leaves after the signature check but before anything is written, so --check refuses the same
  // bundles with the same status as an install would up to this point.
  if (check_only) {
    if (!quiet)
      std::printf("%s: %zu files, signed, install %s\n", bundle, contents.files.size(),
                  vrex::compiler::hex_digest(digest).c_str());
    return kOk;
  }
  const std::string failure =
      vrex::compiler::install_files(output, contents.manifest, contents.signature, contents.files);
  if (!failure.empty()) {
    std::fprintf(stderr, "vrex_rules_install: %s\n", failure.c_str());
    return kWriteFailed;
  }
  if (!quiet) std::printf("%s: install %s in %s\n", bundle, vrex::compiler::hex_digest(digest).c_str(), output.c_str());
  return kOk;
}
