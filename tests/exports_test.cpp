// The library exports exactly the names of the export lists, and the public header declares each.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Blank lines are dropped and repeated names collapse in the set. A file that cannot be opened
// gives an empty set, not an error.
std::set<std::string> read_lines(const char *path) {
  std::set<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// Runs nm through a shell and parses its text output. A failed popen gives an empty set, which the
// caller has to treat as an error.
std::set<std::string> dynamic_symbols(const char *library) {
  std::set<std::string> out;
  std::string cmd = std::string("nm -D --defined-only ") + library;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream fields(line);
    std::string addr, type, name;
    if (!(fields >> addr >> type >> name)) continue;
    if (type == "A") continue;  // the version node itself
    // A versioned symbol such as "name@@VER" is cut at the first "@" to "name", since the list is
    // compared with bare names.
    auto at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    out.insert(name);
  }
  pclose(p);
  return out;
}

TEST(Exports, LibraryExportsExactlyTheListedNames) {
  const auto listed = read_lines(VREX_EXPORTS_TXT);
  const auto exported = dynamic_symbols(VREX_LIBRARY_PATH);
  // If both sets were empty, the two loops below would pass without comparing anything.
  ASSERT_FALSE(exported.empty()) << "nm found no symbols in " << VREX_LIBRARY_PATH;
  for (const auto &name : listed) EXPECT_TRUE(exported.count(name)) << "listed but not exported: " << name;
  for (const auto &name : exported) EXPECT_TRUE(listed.count(name)) << "exported but not listed: " << name;
}

TEST(Exports, PublicHeaderDeclaresEveryExportedName) {
  std::ifstream in(std::string(VREX_SOURCE_DIR) + "/include/vrex/vrex.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  for (const auto &name : read_lines(VREX_EXPORTS_TXT)) {
    // Underscore is a word character, so "\b" keeps vrex_add_func_param from matching inside
    // vrex_add_func_param_new.
    const std::regex declared("\\b" + name + "\\b");
    EXPECT_TRUE(std::regex_search(header, declared)) << "not declared in vrex.h: " << name;
  }
}

}  // namespace
