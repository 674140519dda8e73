// Generated rule sets shaped like the sample rules, for tests and benchmarks.
#include <nlohmann/json.hpp>

#include "compiler/compile_rules.h"
#include "compiler/source_reader.h"

namespace vrex::compiler {

using json = SourceJson;

std::string sample_shaped_source(std::size_t n, unsigned seed) {
  // The state depends on seed alone, so equal n and seed give the same text; the + 1 makes seed 0
  // start from 1.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&](std::uint64_t bound) {
    // A linear congruential step modulo 2^64. Its low bits repeat with short periods, so the shift
    // keeps the top 31; bound must not be 0.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  struct Fn {
    const char *name, *letter;
  };
  static const Fn fns[] = {{"eval", "e"}, {"base64_decode", "b"}, {"file_put_contents", "p"}, {"fopen", "o"},
                           {"include", "i"}, {"system", "s"}, {"mail", "m"}, {"fsockopen", "k"},
                           {"file_get_contents", "g"}, {"unlink", "u"}, {"move_uploaded_file", "v"}, {"curl_exec", "c"}};
  constexpr std::size_t kFns = sizeof fns / sizeof fns[0];
  json src;
  src["signature"] = static_cast<int>(seed);
  json functions = json::array();
  for (const auto &f : fns) functions.push_back({{"name", f.name}, {"letter", f.letter}, {"param_flags", 0}});
  src["functions"] = functions;
  const std::size_t chain_count = 8;
  json chains = json::array();
  for (std::size_t c = 0; c < chain_count; ++c)
    chains.push_back({{"name", "group " + std::to_string(c)}, {"key", c + 1}, {"always", c < 2}, {"rules", json::array()}});
  json rules = json::array();
  static const char *const params[] = {"(?i)base64_decode\\s*\\(", "^/tmp/", "\\.php$", "(?i)<\\?php", "^https?://",
                                       "\\$_(?:GET|POST|REQUEST)\\[", "(?:\\.\\./){2,}", "(?i)passthru|shell_exec"};
  for (std::size_t i = 0; i < n; ++i) {
    // The order of the next() calls fixes the output: adding or moving a draw shifts what later
    // rules get for the same seed. Both picks may be the same function.
    const Fn &a = fns[next(kFns)], &b = fns[next(kFns)];
    json r;
    r["id"] = 10000 + i;
    r["name"] = std::string(a.name) + " after " + b.name + " #" + std::to_string(i);
    r["level"] = next(3);
    // Of ten shapes, 0-2 test param, 3-4 param0, 5 the script and 6 the file; 7-9 add no further
    // test.
    const std::size_t shape = next(10);
    // A draw of 2 gives {0,3}: with letters e and s the flow is e\|(?:[^|]\|){0,3}s\|, which
    // matches e|s| and e|b|s|.
    const std::string gap = "(?:[^|]\\|){0," + std::to_string(1 + next(6)) + "}";
    r["flow"] = {{"pattern", std::string(a.letter) + "\\|" + gap + b.letter + "\\|"}};
    r["functions"] = json::array({a.name});
    if (shape < 3) r["param"] = {{"pattern", params[next(8)]}};
    else if (shape < 5) r["param0"] = {{"pattern", params[next(8)]}};
    else if (shape == 5) r["script"] = {{"pattern", "(?i)/(?:upload|tmp|cache)s?/[^/]+\\.php$"}};
    else if (shape == 6) {
      r.erase("functions");
      r["file"] = "danger";
    }
    rules.push_back(r);
    // Each rule joins one chain, by the id set above; a chain that is never drawn keeps an empty
    // list.
    chains[next(chain_count)]["rules"].push_back(10000 + i);
  }
  src["chains"] = chains;
  src["rules"] = rules;
  src["exclude"] = json::array({"^/var/www/[^/]+/cache/", "\\.log$"});
  src["whitelist"] = json::array({json{{"script", "/var/www/site/admin/tools.php"}, {"rules", json::array({10000})}}});
  // Id 9000 stays below the generated ids, which start at 10000.
  src["script_rules"] = json::array({json{{"script", "*"},
                                          {"rules", json::array({json{{"id", 9000},
                                                                      {"name", "eval of a request variable"},
                                                                      {"flow", {{"letter", "e"}}},
                                                                      {"param0", {{"pattern", "\\$_(?:GET|POST)"}}}}})}}});
  // With no rules, the whitelist entry would name the absent id 10000 and all eight chains would
  // be empty, so both are cleared.
  if (n == 0) {
    src["chains"] = json::array();
    src["rules"] = json::array();
    src["whitelist"] = json::array();
  }
  return src.dump(1);
}

}  // namespace vrex::compiler
