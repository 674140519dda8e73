// Reads a rules source (JSON with comments, or YAML) into one JSON tree and remembers where in the
// text every value and every object key stood, so that each diagnostic can name FILE:LINE:COLUMN.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vrex::compiler {

using SourceJson = nlohmann::ordered_json;

// 1-based line and column (bytes); line 0 when unknown.
struct SourcePos {
  int line = 0, column = 0;
};

struct SourceProblem {
  SourcePos pos;
  std::string message;
};

// The tree and the positions of its nodes, keyed by node address: the tree is never moved or
// changed once read, so the addresses hold for as long as the SourceTree lives.
struct SourceTree {
  SourceJson root;
  std::unordered_map<const SourceJson *, SourcePos> value_pos;  // where the value starts
  std::unordered_map<const SourceJson *, SourcePos> key_pos;    // where its key starts (object members)

  SourceTree() = default;
  SourceTree(const SourceTree &) = delete;
  SourceTree &operator=(const SourceTree &) = delete;

  SourcePos at(const SourceJson &v) const;
  // The member's key when it has one, else the value.
  SourcePos key_at(const SourceJson &v) const;
};

// Limits on every source (rules source or case file), checked before a parser recurses or a tree is
// built, so that no text can exhaust the stack, the memory or the time of the reader: its size, how
// deep lists and objects nest, how many values it holds once every YAML alias is expanded (keys and
// values in JSON), and how large its objects are: the tree finds a member by going through the
// members before it, so building an object of n members costs n * n steps, and the squares of the
// member counts of all objects may add up to kMaxSourceMemberSquares at most (one object of 7000
// members, or a thousand of 220). A source over a limit is refused with a problem at the place it
// went over.
inline constexpr std::size_t kMaxSourceBytes = 16u << 20;
inline constexpr int kMaxSourceDepth = 64;
inline constexpr std::size_t kMaxSourceNodes = 1000000;
inline constexpr std::uint64_t kMaxSourceMemberSquares = 50000000;

// True for names ending in ".yaml" or ".yml": such sources are read as YAML.
bool is_yaml_name(const std::string &file_name);

// Reads the file at path into *out (a rules source or a case file); false when it cannot. Reading
// stops one byte past kMaxSourceBytes, which the readers below refuse.
bool read_source_file(const char *path, std::string *out);

// Reads text into *out (which must be fresh). Returns false with the problems (syntax errors,
// keys given twice in one object) when the text is not a usable source.
bool read_json_source(const std::string &text, SourceTree *out, std::vector<SourceProblem> *problems);
bool read_yaml_source(const std::string &text, SourceTree *out, std::vector<SourceProblem> *problems);

}  // namespace vrex::compiler
