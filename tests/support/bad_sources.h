// Sources and case files that once broke the reader: nested YAML aliases that expand past any
// memory, lists nested deeper than any stack.
#pragma once

#include <string>

namespace vrex::testing {

// Nine aliases of nine aliases, ten levels ("a" to "j", one a line): 9^10 values once expanded, in
// 341 bytes. Line 7 (g) is the first to pass a million.
inline std::string alias_bomb() {
  std::string s = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  for (char n = 'b'; n <= 'j'; ++n) {
    s += std::string(1, n) + ": &" + n + " [";
    for (int i = 0; i < 9; ++i) s += std::string(i ? "," : "") + "*" + static_cast<char>(n - 1);
    s += "]\n";
  }
  return s;
}

// depth empty lists, each inside the one before.
inline std::string nested_lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace vrex::testing
