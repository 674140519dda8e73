// vrex_rules_compile: compiles a rules source into a data directory (see man/vrex_rules_compile.1).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compiler/bundle.h"
#include "compiler/compile_rules.h"
#include "compiler/signing.h"
#include "compiler/source_reader.h"
#include "util/paths.h"

#ifndef VREX_VERSION_TEXT
// Used when the build does not define the version; --version then prints "vrex_rules_compile
// unknown".
#define VREX_VERSION_TEXT "unknown"
#endif

namespace {

// Exit statuses.
constexpr int kOk = 0;
// Also returned when the source file cannot be read, not only for errors found in it.
constexpr int kSourceErrors = 1;
constexpr int kUsage = 2;
constexpr int kWriteFailed = 3;
constexpr int kNotIntact = 4;

// The text is a printf format, so a literal percent sign in it has to be doubled. The %s takes the
// same vrex::data_dir() that main starts output with, so the help shows the real default. to is
// standard output for --help and standard error after a usage error.
void usage(FILE *to) {
  std::fprintf(to,
               "Usage: vrex_rules_compile [OPTION]... SOURCE\n"
               "       vrex_rules_compile --verify [DIR]\n"
               "Compile the rules source SOURCE (JSON, or YAML when it ends in .yaml or .yml) into a data\n"
               "directory, or check the install of a data directory against its manifest.\n"
               "\n"
               "  -o, --output DIR   write into DIR (default: %s)\n"
               "  -w, --write LIST   write only these files, comma-separated: v1 (.rules, .rulesdump),\n"
               "                     v2 (.rules.v2), whitelist, script-rules, exclude, all (default)\n"
               "      --versioned    put the databases into DIR/sigs/PA_RULES_VERSION/\n"
               "      --sign KEY     sign the install's manifest with the Ed25519 private key in the PEM\n"
               "                     file KEY (into .vrex-manifest.sig)\n"
               "      --bundle FILE  write the signed install as the one file FILE (needs --sign) for\n"
               "                     vrex_rules_install, instead of installing it into DIR\n"
               "  -n, --check        compile and report errors, write nothing\n"
               "      --verify [DIR] check the install in DIR (default: the -o directory) against its\n"
               "                     manifest: every missing, extra or damaged file is reported\n"
               "  -q, --quiet        print nothing on success, and no progress\n"
               "  -h, --help         show this help and exit\n"
               "  -V, --version      show the version and exit\n"
               "\n"
               "Exit status: 0 success, 1 errors in the source (nothing written), 2 usage error,\n"
               "3 the files could not be written, 4 the install is not complete and intact (--verify).\n",
               vrex::data_dir());
}

// Shows which step a compile is at, on a terminal, once it has run for two seconds: one line on
// standard error, rewritten in place at most ten times a second and cleared before anything else
// is printed. Off when standard error is not a terminal, and with --quiet.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // The two seconds of silence count from construction, so main creates the object just before it
  // compiles. steady_clock keeps the intervals right when the system time is changed.
  explicit ProgressLine(bool wanted) : enabled_(wanted && isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}
  ~ProgressLine() { clear(); }
  // Two copies would each hold their own shown_ and last_ for the same terminal line, and the
  // destructor of one could erase what the other had drawn.
  ProgressLine(const ProgressLine &) = delete;
  ProgressLine &operator=(const ProgressLine &) = delete;

  // A total of 0 means that there is no count to show: the line then has only the stage and the
  // seconds, and the division is not reached. With done 2 and total 3 the share is 200 / 3, shown
  // as 66%.
  void show(const char *stage, std::size_t done, std::size_t total) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(2)) return;
    // A change of stage is drawn at once; within one stage a call 60 ms after the last drawing is
    // dropped, one after 100 ms is drawn. The stage is compared by address, not by its characters.
    if (shown_ && stage == stage_ && now - last_ < std::chrono::milliseconds(100)) return;
    stage_ = stage;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (total > 0)
      std::fprintf(stderr, "\r\033[K%s: %zu of %zu (%zu%%), %.0f s", stage, done, total, done * 100 / total, seconds);
    else
      std::fprintf(stderr, "\r\033[K%s, %.0f s", stage, seconds);
    std::fflush(stderr);
    shown_ = true;
  }
  // Erases the line only if something was drawn, so it can be called repeatedly, as happens when
  // the destructor runs after main's own calls.
  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool enabled_, shown_ = false;
  Clock::time_point start_, last_;
  const char *stage_ = nullptr;
};

// The install of c written as the bundle file path: installed into a private temporary data
// directory (the same bytes as anywhere else), packed, and the directory removed.
std::string write_bundle_of(const vrex::compiler::Compiled &c, const vrex::compiler::InstallOptions &options,
                            const char *path) {
  std::error_code ec;
  std::string tmp = (std::filesystem::temp_directory_path(ec) / "vrex-bundle-XXXXXX").string();
  // mkdtemp replaces the six X in tmp's own buffer, so from here on tmp names the folder that was
  // created, open to this user only.
  if (mkdtemp(tmp.data()) == nullptr) return tmp + ": cannot create a temporary folder: " + std::strerror(errno);
  std::string failure = vrex::compiler::install_compiled(c, tmp, options);
  // Packed only after a successful install. Either way the cleanup below still runs, and its own
  // errors do not reach the returned text.
  if (failure.empty()) failure = vrex::compiler::write_bundle(tmp + "/" + vrex::kInstallLink, path);
  // An install's folders are read-only: made writable again so that the files can go.
  for (auto it = std::filesystem::recursive_directory_iterator(tmp, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // Links were passed over above because permissions acts on a link's target; remove_all deletes
  // the link itself and does not follow it.
  std::filesystem::remove_all(tmp, ec);
  return failure;
}

}  // namespace

int main(int argc, char **argv) {
  std::string output = vrex::data_dir();
  vrex::compiler::InstallOptions options;
  bool check_only = false, quiet = false, verify = false;
  const char *source = nullptr, *sign_key = nullptr, *bundle = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i on, so the loop does not read it
    // again as an option or as the source.
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vrex_rules_compile: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return kOk;
    } else if (a == "-V" || a == "--version") {
      std::printf("vrex_rules_compile %s\n", VREX_VERSION_TEXT);
      return kOk;
    } else if (a == "-o" || a == "--output") {
      const char *v = value(a.c_str());
      if (v == nullptr) return kUsage;
      output = v;
    } else if (a.rfind("--output=", 0) == 0) {
      output = a.substr(9);
    } else if (a == "-w" || a == "--write" || a.rfind("--write=", 0) == 0) {
      // "--write=" has eight characters, so in "--write=v2" the equals sign is at index 7 and the
      // value starts at argv[i] + 8. The separate forms -w and --write take the next argument.
      const char *v = a.size() > 8 && a[7] == '=' ? argv[i] + 8 : value(a.c_str());
      if (v == nullptr) return kUsage;
      if (!vrex::compiler::parse_outputs(v, &options.outputs)) {
        std::fprintf(stderr, "vrex_rules_compile: unknown file kind in \"%s\"\n", v);
        return kUsage;
      }
    } else if (a == "--sign" || a == "--bundle") {
      const char *v = value(a.c_str());
      if (v == nullptr) return kUsage;
      (a == "--sign" ? sign_key : bundle) = v;
    } else if (a == "--versioned") {
      options.versioned = true;
    } else if (a == "--verify") {
      verify = true;
      // The directory is optional: a next argument that starts with "-" is left for the loop to
      // read as an option, and output keeps its value.
      if (i + 1 < argc && argv[i + 1][0] != '-') output = argv[++i];
    } else if (a == "-n" || a == "--check") {
      check_only = true;
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "vrex_rules_compile: unknown option %s\n", a.c_str());
      usage(stderr);
      return kUsage;
    } else if (source != nullptr) {
      std::fprintf(stderr, "vrex_rules_compile: one source only\n");
      return kUsage;
    } else {
      source = argv[i];
    }
  }
  // Runs before the checks on source and output below, since a verification compiles nothing.
  if (verify) {
    if (source != nullptr) {
      std::fprintf(stderr, "vrex_rules_compile: --verify takes no source\n");
      return kUsage;
    }
    std::vector<std::string> problems;
    std::size_t files = 0;
    std::int32_t signature = 0;
    std::string folder;
    const bool intact = vrex::compiler::verify_install(output, &problems, &files, &signature, &folder);
    // The single problems go to standard output as the result asked for; the summary with their
    // number goes to standard error.
    for (const std::string &p : problems) std::printf("%s\n", p.c_str());
    if (!intact) {
      std::fprintf(stderr, "vrex_rules_compile: %s: %zu problem%s\n", folder.c_str(), problems.size(),
                   problems.size() == 1 ? "" : "s");
      return kNotIntact;
    }
    if (!quiet) std::printf("%s: %zu files intact, signature %d\n", folder.c_str(), files, signature);
    return kOk;
  }
  if (source == nullptr) {
    usage(stderr);
    return kUsage;
  }
  if (output.empty()) {
    std::fprintf(stderr, "vrex_rules_compile: the output directory is empty\n");
    return kUsage;
  }
  if (bundle != nullptr && sign_key == nullptr) {
    std::fprintf(stderr, "vrex_rules_compile: --bundle needs --sign KEY (installers refuse unsigned bundles)\n");
    return kUsage;
  }
  // The key is loaded before the source is read, so an unusable key ends the run before any
  // compiling. A warning is printed even when the key is accepted.
  if (sign_key != nullptr) {
    std::string error, warning;
    options.sign = vrex::compiler::load_signer(sign_key, &error, &warning);
    if (!warning.empty()) std::fprintf(stderr, "vrex_rules_compile: warning: %s\n", warning.c_str());
    if (!options.sign) {
      std::fprintf(stderr, "vrex_rules_compile: %s\n", error.c_str());
      return kUsage;
    }
  }

  std::string text;
  if (!vrex::compiler::read_source_file(source, &text)) {
    std::fprintf(stderr, "%s: source: cannot be read: %s\n", source, std::strerror(errno));
    return kSourceErrors;
  }
  ProgressLine progress(!quiet);
  const vrex::compiler::CompileResult r = vrex::compiler::compile_source(
      text, source, [&](const char *stage, std::size_t done, std::size_t total) { progress.show(stage, done, total); });
  progress.clear();
  // Errors and warnings together, in the order they stand in the source.
  std::vector<vrex::compiler::Diagnostic> all = r.errors;
  // Errors are placed first and the sort is stable, so an error and a warning at the same line and
  // column come out in that order.
  all.insert(all.end(), r.warnings.begin(), r.warnings.end());
  std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  // Warnings are printed even with --quiet, which silences only progress and success messages.
  for (const auto &d : all) std::fprintf(stderr, "%s\n", d.text().c_str());
  if (!r.ok) {
    std::fprintf(stderr, "vrex_rules_compile: %zu error%s, nothing written\n", r.errors.size(),
                 r.errors.size() == 1 ? "" : "s");
    return kSourceErrors;
  }
  if (check_only) {
    if (!quiet)
      std::printf("%s: %zu rules, no errors, %zu warning%s\n", source, r.out.rule_count, r.warnings.size(),
                  r.warnings.size() == 1 ? "" : "s");
    return kOk;
  }
  progress.show("writing the install", 0, 0);
  // With --bundle the install is built in a temporary folder, and output is not written to.
  const std::string failure =
      bundle != nullptr ? write_bundle_of(r.out, options, bundle) : vrex::compiler::install_compiled(r.out, output, options);
  progress.clear();
  if (!failure.empty()) {
    std::fprintf(stderr, "vrex_rules_compile: %s\n", failure.c_str());
    return kWriteFailed;
  }
  if (bundle != nullptr) {
    if (!quiet) std::printf("%s: %zu rules written to the bundle %s\n", source, r.out.rule_count, bundle);
    return kOk;
  }
  if (!quiet) {
    std::printf("%s: %zu rules written to %s\n", source, r.out.rule_count, output.c_str());
    // back() needs a non-empty output, which the check above ensures. With "/data" and
    // --versioned, v2 becomes "/data/sigs/PA_RULES_VERSION/.rules.v2".
    const std::string base = output.back() == '/' ? output : output + "/";
    const std::string v2 = base + (options.versioned ? "sigs/PA_RULES_VERSION/" : "") + ".rules.v2";
    std::error_code ec;
    // outputs is a set of bits: the note is for a run such as -w v1, which does not write
    // .rules.v2, when the directory already holds one.
    if (!(options.outputs & vrex::compiler::kWriteV2) && std::filesystem::exists(v2, ec))
      std::printf("note: %s is still there and is loaded in preference to .rules\n", v2.c_str());
  }
  return kOk;
}
