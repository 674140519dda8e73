// What the rules tools share: loading a compiled install from a directory of the user's choosing in
// one generation, as a host loads it, and the hooked functions it reports.
#pragma once

#include <vrex/vrex.h>

#include <cstdio>
#include <map>
#include <string>

namespace vrex::tools {

enum class Generation { kFirst, kSecond };

const char *generation_name(Generation g);  // "v1", "v2"

// Loads the install in dir (a data directory as vrex_rules_compile writes it) in generation g, with
// the rules whitelist, the per-script rules and the exclude list. Returns "" on success, else what
// is missing. The first generation is loaded with the second-generation file out of sight.
std::string load_install(const std::string &dir, Generation g);
void release_install();

// A function the loaded database hooks, as a host records it.
struct Hook {
  int letter = 0;       // the flow code; 0 for a function without a letter
  int param_flags = 0;  // the parameter-check digit of a first-generation letter entry
  bool flagged = false;
  const pd_function *record = nullptr;  // second generation
};

// Every hooked function of the loaded database, by name (the first report of a name wins).
std::map<std::string, Hook> hooked_functions();

// The options every rules tool has: -h/--help prints usage to standard output, -V/--version the
// tool's name and version. True when arg was one of them (the tool then exits with status 0).
bool help_or_version(const std::string &arg, const char *tool, void (*usage)(FILE *));

}  // namespace vrex::tools
