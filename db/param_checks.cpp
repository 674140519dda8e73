// The call's parameters checked against the loaded model: parameter patterns, listed domains, and
// whether a function is hooked.
#include <vrex/vrex.h>

#include <pcre.h>

#include <cctype>
#include <cstring>

#include "context/params.h"
#include "db/model.h"
#include "shared-storage/map.h"
#include "util/pcre_util.h"
#include "util/strings.h"

namespace vrex {
namespace {

// Pattern check: true at the first parameter that a parameter pattern of the model matches.
bool params_match_pattern() {
  const rules_root *root = current_root();
  if (root == nullptr) return false;
  const param_pattern *first = param_patterns(root);
  if (first == nullptr) return false;
  for (int i = 0; i < param_count() && i < kParamSlots; ++i) {
    const int len = param_length(i);
    if (len < 2) continue;
    for (const param_pattern *p = first; p != nullptr; p = next_param_pattern(p)) {
      if (param_code_size(p) <= 0) continue;
      if (pcre_matches(param_code(p), param_extra(p), param_value(i), len, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE)) {
        if (param_log_mode(p) == kParamLogsRce) vrex_set_logger_rce();
        return true;
      }
    }
  }
  return false;
}

// Domain check: true at the first parameter (5 bytes or more) whose domain the model lists.
bool params_name_listed_domain() {
  map *domains = current_domain_names();
  if (param_count() <= 0 || domains == nullptr) return false;
  char domain[256] = {};
  for (int i = 0; i < param_count() && i < kParamSlots; ++i) {
    if (param_length(i) < 5) continue;
    vrex_extract_domain_name(param_value(i), domain);
    if (map_get_(domains, domain) != nullptr) return true;
  }
  return false;
}

}  // namespace
}  // namespace vrex

extern "C" {

VREX_API char *vrex_is_function_hooked(const char *function_name, char out[3]) {
  map *letters = vrex::current_function_letters();
  if (letters == nullptr || function_name == nullptr) return nullptr;
  const void *entry = map_get_(letters, function_name);
  if (entry == nullptr) return nullptr;
  std::memcpy(out, entry, 3);
  return out;
}

VREX_API int vrex_get_params_flags(const char *entry) { return entry[2] - '0'; }

VREX_API void vrex_param_check(char *code, const void *unused, int flags) {
  if (flags == 0) return;
  bool found = false;
  if ((flags & vrex::kParamFlagPatterns) != 0) found = vrex::params_match_pattern();
  if (!found && (flags & vrex::kParamFlagDomains) != 0) found = vrex::params_name_listed_domain();
  if (found) *code = static_cast<char>(std::toupper(static_cast<unsigned char>(*code)));
}

}  // extern "C"
