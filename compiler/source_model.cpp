#include "compiler/source_model.h"

#include <pcre.h>

namespace vrex::compiler::stages {

std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

// A PCRE compile check; "" when the pattern compiles, else the library's message and offset.
std::string pcre_problem(const std::string &regex) {
  if (regex.find('\0') != std::string::npos) return "holds a NUL byte";
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex.c_str(), 0, &error, &offset, nullptr);
  if (code == nullptr) return std::string(error != nullptr ? error : "does not compile") + " at offset " + std::to_string(offset);
  pcre_free(code);
  return "";
}

// True when regex (which compiles) matches the empty text.
bool matches_empty(const std::string &regex) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex.c_str(), 0, &error, &offset, nullptr);
  if (code == nullptr) return false;
  int ov[30];
  const int rc = pcre_exec(code, nullptr, "", 0, 0, 0, ov, 30);
  pcre_free(code);
  return rc > 0;
}

// A scanner compile check of one expression, cached; "" when it is accepted.
std::string hs_problem(const std::string &expression) {
  static std::map<std::string, std::string> cache;
  if (auto it = cache.find(expression); it != cache.end()) return it->second;
  hs_database_t *db = nullptr;
  hs_compile_error_t *error = nullptr;
  std::string problem;
  if (hs_compile(expression.c_str(), kHsFlags, HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    problem = error != nullptr && error->message != nullptr ? error->message : "not accepted";
    hs_free_compile_error(error);
  } else {
    hs_free_database(db);
  }
  return cache.emplace(expression, problem).first->second;
}

// Each byte as \xHH: a literal that both regular-expression dialects read the same way.
std::string literal(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The anchored form of an unanchored search for regex: any text, then the pattern.
std::string unanchored(const std::string &regex) { return "(?s:.*?)(?:" + regex + ")"; }

bool applies_to(const SourceRule &r, const std::string &function) {
  if (r.mail)
    return std::find(std::begin(kMailFunctions), std::end(kMailFunctions), function) != std::end(kMailFunctions);
  if (r.functions) return std::find(r.functions->begin(), r.functions->end(), function) != r.functions->end();
  return true;
}

}  // namespace vrex::compiler::stages
