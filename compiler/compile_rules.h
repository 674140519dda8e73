// The rules compiler: reads a rules source (JSON), checks it whole, and writes a data directory
// with both database generations, the rules whitelist, the per-script rules and the exclude list.
//
// Compiling never touches the file system: compile_source() turns a source into a Compiled set of
// file images and descriptions, or into diagnostics that each name the source file, the item (rule,
// chain, function ...) and what is wrong. install_compiled() then writes the chosen files into a
// staging folder inside the output directory and renames each into place, so a running reader sees
// either the old or the new file; ".rules" is renamed while an exclusive lock on ".vrex-lock" is held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"

namespace vrex::compiler {

// One problem of a source: "FILE:LINE:COLUMN: error: ITEM: MESSAGE" (or "warning:"); the position is
// where the problem stands in the source text, and is left out when it is not known.
struct Diagnostic {
  enum Severity { kError, kWarning } severity = kError;
  std::string file;
  int line = 0, column = 0;  // 1-based; 0 when unknown
  std::string item;  // e.g. "rule 1001", "chain \"web shells\"", "function \"eval\"", "source"
  std::string message;
  std::string text() const {
    std::string where = file;
    if (line > 0) where += ":" + std::to_string(line) + ":" + std::to_string(column);
    return where + (severity == kError ? ": error: " : ": warning: ") + item + ": " + message;
  }
};

// Everything a source compiles to, ready to be written.
struct Compiled {
  rulesdb::Database v1;
  rulesdb::ScriptRulesIndex script_index;
  std::vector<std::pair<std::string, std::vector<rulesdb::Rule>>> script_rules;  // stem -> rules
  std::string v2;         // ".rules.v2" file image
  std::string whitelist;  // "rules_whitelist", version 4
  std::string exclude;    // "pd-combined-compiled"
  std::size_t rule_count = 0;
  std::int32_t signature = 0;  // the rule set's signature (both generations carry it)
};

struct CompileResult {
  bool ok = false;
  Compiled out;
  std::vector<Diagnostic> errors;    // any error: nothing was compiled
  std::vector<Diagnostic> warnings;  // rules that never fire or that the generations decide differently
};

// Which database generations compile_source builds; one left out stays empty in Compiled, and the
// second generation's scanner checks are made only when it is built.
enum Generations : unsigned { kFirstGeneration = 1, kSecondGeneration = 2, kBothGenerations = 3 };

// Where a compile stands: the step under way and, when it has a count, how many of its items are
// done (total 0: no count). Called often; a display decides how often to show it.
using Progress = std::function<void(const char *stage, std::size_t done, std::size_t total)>;

// Compiles the text of a source; file_name is what diagnostics name, and a name ending in ".yaml" or
// ".yml" reads the text as YAML (else JSON, comments allowed). progress (when set) follows the steps.
CompileResult compile_source(const std::string &text, const std::string &file_name, const Progress &progress = {},
                             unsigned generations = kBothGenerations);

// Which files install_compiled() writes.
enum Outputs : unsigned {
  kWriteV1 = 1,           // ".rules", ".rulesdump" and ".rulesindex"
  kWriteV2 = 2,           // ".rules.v2"
  kWriteWhitelist = 4,    // "rules_whitelist"
  kWriteScriptRules = 8,  // "scriptward.compiled.rules/"
  kWriteExclude = 16,     // "pd-combined-compiled"
  kWriteAll = 31,
};

// Parses a comma-separated list of "v1", "v2", "whitelist", "script-rules", "exclude", "all";
// returns false on an unknown name.
bool parse_outputs(const std::string &list, unsigned *outputs);

// Signs the bytes of a manifest: the signature file's bytes, or throws std::runtime_error.
using ManifestSigner = std::function<std::string(const std::string &manifest)>;

struct InstallOptions {
  unsigned outputs = kWriteAll;
  bool versioned = false;  // databases into "sigs/PA_RULES_VERSION/" instead of the directory itself
  ManifestSigner sign;     // when set, the install holds ".vrex-manifest.sig" (see compiler/signing.h)
};

// Installs the chosen files into the data directory dir (created when missing; ends with "/" or
// not) as one new install: a complete folder ".vrex-install-N" (written as ".vrex-staging-PID",
// every file and folder flushed to disk, with its manifest) made current by one atomic rename of
// the link ".vrex-current", under an exclusive lock on ".vrex-lock" (created when missing). Kinds
// not chosen are carried over from the current install (or from the plain files of a data
// directory without the link), keeping their modification times. The fixed names of the data
// directory (".rules", "rules_whitelist", "scriptward.compiled.rules" ...) become links through
// ".vrex-current". Writers are serialised by a lock on ".vrex-install-lock"; staging folders and
// installs older than the previous one, left by earlier or interrupted runs, are removed.
// Returns "" on success, else what failed (the file and the system's reason); on failure the
// install in force stays as it was.
std::string install_compiled(const Compiled &c, const std::string &dir, const InstallOptions &options);

// Checks the install of the data directory dir (the folder its ".vrex-current" names, or dir
// itself without the link) against its manifest. problems receives one line per missing, extra or
// damaged file (or about the manifest itself; a file that the compiler's fast-digest list, itself
// intact, gives another XXH3-128 counts as damaged); *files the number of files the manifest lists
// and *signature its signature. true when the install is complete and intact.
bool verify_install(const std::string &dir, std::vector<std::string> *problems, std::size_t *files,
                    std::int32_t *signature, std::string *folder);

// A source of n chain rules shaped like the sample rules (flow patterns over a handful of hooked
// functions, parameter, script and file conditions, chains by key and for every function), with
// a few per-script rules, whitelist entries and exclude patterns; the same n and seed give the same text.
std::string sample_shaped_source(std::size_t n, unsigned seed = 1);

}  // namespace vrex::compiler
