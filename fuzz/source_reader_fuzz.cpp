// The readers of rules sources and case files over arbitrary text. The first byte picks the format
// (bit 0: YAML, else JSON with comments) and whether a text the reader accepts is also compiled
// (bit 1; first generation only, which is what reads the tree); the rest is the text. Every text
// must end in a tree or in problems with a position, within the limits on size, nesting and
// expanded aliases: never a crash, an exception or unbounded memory.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/compile_rules.h"
#include "compiler/source_reader.h"
#include "tools/case_file.h"

namespace vrex::fuzz {

// "FILE:LINE:COLUMN: " with both numbers 1 or more.
inline bool names_its_place(const std::string &problem, const std::string &file) {
  if (problem.compare(0, file.size() + 1, file + ":") != 0) return false;
  std::size_t i = file.size() + 1;
  for (int field = 0; field < 2; ++field) {
    const std::size_t start = i;
    while (i < problem.size() && std::isdigit(static_cast<unsigned char>(problem[i]))) ++i;
    if (i == start || problem[start] == '0' || i >= problem.size() || problem[i] != ':') return false;
    ++i;
  }
  return true;
}

inline int fuzz_source_reader(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const bool yaml = (data[0] & 1) != 0, compile = (data[0] & 2) != 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const std::string file = yaml ? "in.yaml" : "in.json";

  compiler::SourceTree tree;
  std::vector<compiler::SourceProblem> problems;
  const bool read = yaml ? compiler::read_yaml_source(text, &tree, &problems)
                         : compiler::read_json_source(text, &tree, &problems);
  if (read != problems.empty()) __builtin_trap();
  for (const auto &p : problems)
    if (p.pos.line < 1 || p.pos.column < 1 || p.message.empty()) __builtin_trap();

  std::vector<tools::Case> cases;
  std::vector<std::string> case_problems;
  const bool cases_read = tools::read_case_file(text, file, &cases, &case_problems);
  if (cases_read == !case_problems.empty()) __builtin_trap();
  if (!read && cases_read) __builtin_trap();  // the case reader reads through the source reader
  for (const std::string &p : case_problems)
    if (!names_its_place(p, file)) __builtin_trap();

  if (compile && read) {
    const compiler::CompileResult r = compiler::compile_source(text, file, nullptr, compiler::kFirstGeneration);
    if (r.ok != r.errors.empty()) __builtin_trap();
  }
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_source_reader(data, size);
}
#endif
