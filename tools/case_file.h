// Case files of vrex_rules_test (JSON with comments, or YAML): the calls to check and the verdicts
// expected, read through the compiler's source reader and its limits (see man/vrex_rules_test.1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vrex::tools {

struct Call {
  std::string function;
  std::optional<std::string> flow;  // given whole; else the engine's flow buffer records the call
  std::vector<std::string> params;
  std::optional<int> key;           // the check's function key; a host passes the letter
  std::optional<std::uint32_t> expect;  // the rule that must match; none when empty
};

struct Case {
  std::string name;
  std::string where;  // FILE:LINE
  std::string script = "/var/www/site/index.php";
  int level = 0;
  bool v1 = true, v2 = true;
  bool expectations = true;  // false for a call given on the command line
  std::vector<Call> calls;
};

// Reads the case file text (named file_name; YAML when the name ends in ".yaml" or ".yml") into
// *cases. false with the problems, each "FILE:LINE:COLUMN: message", when it is not a usable case
// file; never throws.
bool read_case_file(const std::string &text, const std::string &file_name, std::vector<Case> *cases,
                    std::vector<std::string> *problems);

}  // namespace vrex::tools
