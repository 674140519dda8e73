/*
 * Packs an installed folder into one stream and parses such a stream back without touching the
 * file system. The writer takes its file list from the install's manifest and builds the result
 * under a temporary name. The reader walks the bytes once with a Cursor: head, manifest,
 * signature, then file sections until the end line. The manifest is parsed before the first file
 * section, because each section is judged against its entry. Both directions report failure as a
 * non-empty string.
 */
#include "compiler/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "db/install.h"
#include "db/signature.h"
#include "util/paths.h"

namespace vrex::compiler {

namespace {

constexpr const char *kHead = "vrex-bundle 1";
// The 32 spare bytes hold the rest of the longest line: "file " (5), a size of up to 20 digits, a
// space and the newline make 27.
constexpr std::size_t kLineMax = 4096 + 32;                 // a head line: a path of at most 4096 bytes
constexpr std::size_t kManifestMax = 64u << 20;             // as the loader's bound
constexpr std::uint64_t kFileMax = std::uint64_t{2} << 30;  // no database file is this large

bool read_whole(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // An empty file inserts nothing, which sets the fail bit on s but not on in, so it still reads
  // as success with an empty string.
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

// What an install holds at its top: each becomes a link of the data directory's fixed name (all but
// the compiler's fast-digest list, which stays inside the install beside its manifest), so nothing
// else may come from a bundle (a ".vrex-current" or "applications" there would replace the data
// directory's own).
constexpr const char *kInstallTopNames[] = {
    ".rules", ".rulesdump", ".rulesindex", ".rules.v2", ".rules.v2index", "rules_whitelist", "pd-combined-compiled",
    "scriptward.compiled.rules", "sigs", kFastDigestsName};

// A path of an install file as a bundle may name it: relative, no empty, "." or ".." part, no
// control bytes, and below one of the install's top names.
bool safe_path(const std::string &p) {
  if (p.empty() || p.size() > 4096) return false;
  // Without a slash, find gives npos and the whole path is the top name, so ".rules" and "sigs/x"
  // both pass this test.
  const std::string top = p.substr(0, p.find('/'));
  if (std::none_of(std::begin(kInstallTopNames), std::end(kInstallTopNames), [&](const char *n) { return top == n; }))
    return false;
  std::size_t start = 0;
  // Splits at each slash, the last part included: "sigs//a" and "sigs/" are both refused for an
  // empty part.
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall below 0x20. A
  // newline in a path would also break the head line that carries it.
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Reads bytes of the form "WORD NUMBER[ REST]\n" at *pos; false when the line is not there whole.
struct Cursor {
  const unsigned char *data;
  // pos never exceeds size: line() and take() move it only over bytes they have found present, so
  // size - pos cannot wrap.
  std::size_t size, pos = 0;

  bool line(std::string *out) {
    // The search stops after kLineMax bytes, newline included, so a missing newline does not cause
    // a scan of the whole bundle.
    const std::size_t room = std::min(size - pos, kLineMax);
    const void *nl = std::memchr(data + pos, '\n', room);
    if (nl == nullptr) return false;
    const std::size_t len = static_cast<std::size_t>(static_cast<const unsigned char *>(nl) - (data + pos));
    out->assign(reinterpret_cast<const char *>(data + pos), len);
    pos += len + 1;
    return true;
  }
  // "word N" (or "word N rest" when rest is given): N decimal without a sign or leading zeros.
  bool numbered(const std::string &line, const char *word, std::uint64_t *n, std::string *rest) {
    // For "end 12" w is 3, the space stands at index 3 and the digits start at 4. *n and *rest are
    // set only on success, so a caller may try one word after another on the same line.
    const std::size_t w = std::strlen(word);
    if (line.compare(0, w, word) != 0 || line.size() <= w + 1 || line[w] != ' ') return false;
    std::size_t i = w + 1, digits = 0;
    std::uint64_t v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
      // Tested before multiplying: up to this limit v * 10 + 9 still fits in 64 bits.
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    // "0" passes, "00" and "07" do not, so each number has one spelling.
    if (digits == 0 || (digits > 1 && line[w + 1] == '0')) return false;
    if (rest == nullptr) {
      if (i != line.size()) return false;
    } else {
      if (i >= line.size() || line[i] != ' ') return false;
      *rest = line.substr(i + 1);
    }
    *n = v;
    return true;
  }
  // The next n bytes, when they are all there.
  const unsigned char *take(std::uint64_t n) {
    // Compared with what is left, since pos + n could wrap for a huge n.
    if (n > size - pos) return nullptr;
    const unsigned char *p = data + pos;
    pos += static_cast<std::size_t>(n);
    return p;
  }
};

}  // namespace

std::string write_bundle(const std::string &install, const std::string &path) {
  // An empty install stays empty, which makes the paths below relative to the working directory.
  const std::string dir = install.empty() || install.back() == '/' ? install : install + "/";
  std::string manifest, signature;
  if (!read_whole(dir + kManifestName, &manifest)) return dir + kManifestName + ": cannot be read";
  // The probe tells an install without a signature, written as "signature 0", from one whose
  // signature opens but fails to read.
  std::FILE *probe = std::fopen((dir + db::kSignatureName).c_str(), "rb");
  if (probe != nullptr) {
    std::fclose(probe);
    if (!read_whole(dir + db::kSignatureName, &signature)) return dir + db::kSignatureName + ": cannot be read";
  }
  // The parser gets a writable copy, so the manifest goes into the bundle byte for byte as it was
  // read.
  std::string text = manifest;
  // Room for one entry per line, plus one for a last line without a newline.
  std::vector<ManifestEntry> entries(std::count(text.begin(), text.end(), '\n') + 1);
  std::size_t count = 0;
  std::int32_t set_signature = 0;
  if (!parse_manifest(text.data(), text.size(), entries.data(), entries.size(), &count, &set_signature))
    return dir + kManifestName + ": not a whole manifest";

  // In the target's own folder, so the rename stays within one file system; the process id keeps
  // two writing processes apart.
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) return tmp + ": cannot create: " + std::strerror(errno);
  out << kHead << "\nmanifest " << manifest.size() << "\n"
      << manifest << "signature " << signature.size() << "\n"
      << signature;
  std::string failure;
  for (std::size_t i = 0; i < count && failure.empty(); ++i) {
    std::string bytes;
    if (!read_whole(dir + entries[i].path, &bytes)) {
      failure = dir + entries[i].path + ": cannot be read";
      break;
    }
    // Only sizes are compared here; the SHA-256 digests are compared by read_bundle(). A mismatch
    // ends the loop after this round and the temporary file is dropped.
    if (bytes.size() != entries[i].size) failure = dir + entries[i].path + ": differs from the manifest";
    out << "file " << bytes.size() << " " << entries[i].path << "\n" << bytes;
  }
  out << "end " << count << "\n";
  // Closed before the stream is tested, because the last buffered bytes are written out here and a
  // full disk may show only now.
  out.close();
  if (failure.empty() && !out) failure = tmp + ": cannot write";
  if (failure.empty() && std::rename(tmp.c_str(), path.c_str()) != 0)
    failure = path + ": cannot rename into place: " + std::strerror(errno);
  if (!failure.empty()) std::remove(tmp.c_str());
  return failure;
}

// The returned files point into data, which must outlive *out. On failure *out may be partly
// filled and is not to be used.
std::string read_bundle(const unsigned char *data, std::size_t size, BundleContents *out) {
  Cursor c{data, size};
  std::string line, path;
  std::uint64_t n = 0;
  if (!c.line(&line) || line != kHead) return "not a bundle (no \"vrex-bundle 1\" head)";

  const unsigned char *bytes = nullptr;
  if (!c.line(&line) || !c.numbered(line, "manifest", &n, nullptr) || n > kManifestMax ||
      (bytes = c.take(n)) == nullptr)
    return "cut or damaged bundle: no whole manifest";
  out->manifest.assign(reinterpret_cast<const char *>(bytes), n);
  // The signature is copied out but not verified in this function.
  if (!c.line(&line) || !c.numbered(line, "signature", &n, nullptr) || n > 4096 || (bytes = c.take(n)) == nullptr)
    return "cut or damaged bundle: no whole signature section";
  out->signature.assign(reinterpret_cast<const char *>(bytes), n);

  std::string text = out->manifest;
  std::vector<ManifestEntry> entries(std::count(text.begin(), text.end(), '\n') + 1);
  std::size_t count = 0;
  std::int32_t set_signature = 0;
  if (!parse_manifest(text.data(), text.size(), entries.data(), entries.size(), &count, &set_signature))
    return "damaged bundle: its manifest is not a whole manifest";
  // Drops the spare entries, leaving indexes 0 to count - 1 in step with seen.
  entries.resize(count);
  std::map<std::string, std::size_t> listed;  // path -> manifest line
  for (std::size_t i = 0; i < count; ++i) {
    if (!safe_path(entries[i].path)) return std::string("manifest lists an unsafe path: ") + entries[i].path;
    if (!listed.emplace(entries[i].path, i).second) return std::string("manifest lists twice: ") + entries[i].path;
  }

  out->files.clear();
  std::vector<bool> seen(count, false);
  for (;;) {
    if (!c.line(&line)) return "cut or damaged bundle: no end line";
    // On leaving the loop n holds the end line's count, which is compared below.
    if (c.numbered(line, "end", &n, nullptr)) break;
    if (!c.numbered(line, "file", &n, &path)) return "damaged bundle: unexpected line \"" + line.substr(0, 80) + "\"";
    if (!safe_path(path)) return "unsafe path in the bundle: " + path;
    const auto it = listed.find(path);
    if (it == listed.end()) return "file not in the manifest: " + path;
    if (seen[it->second]) return "file given twice: " + path;
    seen[it->second] = true;
    const ManifestEntry &e = entries[it->second];
    if (n > kFileMax) return "file too large: " + path;
    if ((bytes = c.take(n)) == nullptr) return "cut bundle: " + path + " is not whole";
    unsigned char digest[32];
    // Hashed in place, after take() has shown that all n bytes are there.
    sha256_bytes(bytes, n, digest);
    if (n != e.size || std::memcmp(digest, e.digest, 32) != 0)
      return "file does not match the manifest: " + path + " (" + std::to_string(n) + " bytes, SHA-256 " +
             hex_digest(digest) + ")";
    out->files.push_back(InstallFile{path, bytes, static_cast<std::size_t>(n)});
  }
  if (n != out->files.size()) return "damaged bundle: the end line counts " + std::to_string(n) + " files";
  if (c.pos != size) return "damaged bundle: bytes after the end line";
  // The end count alone does not prove completeness: with three files listed, two sections and
  // "end 2" agree with each other and fail only here.
  for (std::size_t i = 0; i < count; ++i)
    if (!seen[i]) return std::string("file of the manifest missing from the bundle: ") + entries[i].path;
  return "";
}

}  // namespace vrex::compiler
