#include "compiler/source_model.h"

#include <pcre.h>

#include <cctype>
#include <cstring>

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
namespace {
std::map<std::string, std::string> &hs_answers() {
  static std::map<std::string, std::string> cache;
  return cache;
}
}  // namespace

std::string hs_problem(const std::string &expression) {
  auto &cache = hs_answers();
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

void hs_check_together(const std::vector<std::string> &expressions) {
  auto &cache = hs_answers();
  std::vector<const char *> texts;
  for (const auto &e : expressions)
    if (!cache.count(e)) texts.push_back(e.c_str());
  if (texts.empty()) return;
  const std::vector<unsigned> flags(texts.size(), kHsFlags), ids(texts.size(), 0);
  hs_database_t *db = nullptr;
  hs_compile_error_t *error = nullptr;
  if (hs_compile_multi(texts.data(), flags.data(), ids.data(), static_cast<unsigned>(texts.size()), HS_MODE_BLOCK,
                       nullptr, &db, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return;  // hs_problem finds the ones refused
  }
  hs_free_database(db);
  for (const char *t : texts) cache.emplace(t, "");
}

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

std::string relaxed_repeats(const std::string &regex) {
  // "#": a comment (extended mode, "(?#") may hold brackets the scan below would read as a class.
  for (const char *unsafe : {"(?>", "(?!", "(?<", "(?(", "*+", "++", "?+", "}+", "\\Q", "#"})
    if (regex.find(unsafe) != std::string::npos) return "";
  std::string out;
  bool changed = false, in_class = false;
  for (std::size_t i = 0; i < regex.size(); ++i) {
    const char c = regex[i];
    if (c == '\\') {  // an escape: the byte after it is never a quantifier's brace
      out += c;
      if (i + 1 < regex.size()) out += regex[++i];
      // "\x{41}", "\o{101}", "\g{1}": the braces are the escape's own, digits and all.
      const std::size_t close = regex.find('}', i + 1);
      if (std::strchr("xog", regex[i]) != nullptr && i + 1 < regex.size() && regex[i + 1] == '{' && close != std::string::npos) {
        out += regex.substr(i + 1, close - i);
        i = close;
      }
      continue;
    }
    if (in_class) {
      // "[:alpha:]" (and "[.x.]", "[=x=]") inside a class: its "]" does not end the class.
      if (c == '[' && i + 1 < regex.size() && (regex[i + 1] == ':' || regex[i + 1] == '.' || regex[i + 1] == '=')) {
        const std::size_t end = regex.find(std::string(1, regex[i + 1]) + "]", i + 2);
        if (end != std::string::npos) {
          out += regex.substr(i, end + 2 - i);
          i = end + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < regex.size() && regex[i + 1] == '^') out += regex[++i];
      if (i + 1 < regex.size() && regex[i + 1] == ']') out += regex[++i];  // a leading "]" is a member
      continue;
    }
    if (c == '{' && !out.empty()) {
      // "{m}" or "{m,n}" (digits only) is a counted repeat; anything else is literal text.
      std::size_t j = i + 1;
      while (j < regex.size() && std::isdigit(static_cast<unsigned char>(regex[j]))) ++j;
      if (j > i + 1 && j < regex.size() && (regex[j] == '}' || regex[j] == ',')) {
        const std::string low = regex.substr(i + 1, j - i - 1);
        std::size_t k = j;
        if (regex[k] == ',') {
          ++k;
          while (k < regex.size() && std::isdigit(static_cast<unsigned char>(regex[k]))) ++k;
        }
        if (k < regex.size() && regex[k] == '}') {
          const bool bounded = k > j + 1 || regex[j] == '}';
          out += "{" + low + ",}";
          changed = changed || bounded;
          i = k;
          continue;
        }
      }
    }
    out += c;
  }
  return changed ? out : "";
}

bool applies_to(const SourceRule &r, const std::string &function) {
  if (r.mail)
    return std::find(std::begin(kMailFunctions), std::end(kMailFunctions), function) != std::end(kMailFunctions);
  if (r.functions) return std::find(r.functions->begin(), r.functions->end(), function) != r.functions->end();
  return true;
}

}  // namespace vrex::compiler::stages
