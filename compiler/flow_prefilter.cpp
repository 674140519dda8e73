#include "compiler/flow_prefilter.h"

#include <hs/hs.h>
#include <pcre.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "compiler/pd_builder.h"
#include "db/chain_index_image.h"

namespace vrex::compiler {

namespace {

// PCRE compile options whose patterns Hyperscan reads alike (or, for $ and laziness, matches at
// least as often): anything else (UTF-8, newline conventions, ...) leaves the expression out.
constexpr unsigned long kKeptOptions = PCRE_CASELESS | PCRE_MULTILINE | PCRE_DOTALL | PCRE_EXTENDED | PCRE_ANCHORED |
                                       PCRE_DOLLAR_ENDONLY | PCRE_UNGREEDY | PCRE_EXTRA;

struct flow_expression {
  std::int32_t number;
  std::string expression;
  unsigned flags;
};

// The distinct flow expressions of the index, by number, that translate.
std::vector<flow_expression> flow_expressions(const chain_index &ix) {
  std::map<std::int32_t, flow_expression> found;
  for (std::size_t i = 0; i < ix.rules.size(); ++i) {
    const indexed_rule r = ix.rules[i];
    if (r.flow_expression < 0 || found.count(r.flow_expression) != 0) continue;
    const pattern_block *p = flow_pattern(indexed_rule_record(&ix, r));
    const char *text = pattern_text(p);
    unsigned long options = 0;
    if (text == nullptr ||
        pcre_fullinfo(static_cast<const pcre *>(pattern_code(p)), nullptr, PCRE_INFO_OPTIONS, &options) != 0)
      continue;
    unsigned flags = 0;
    std::string expression = prefilter_expression(text, options, &flags);
    if (!expression.empty()) found[r.flow_expression] = {r.flow_expression, std::move(expression), flags};
  }
  std::vector<flow_expression> out;
  for (auto &[n, e] : found) out.push_back(std::move(e));
  return out;
}

// One database of expressions, dropping each one Hyperscan refuses; nullptr when none is left or
// the set as a whole is refused.
hs_database_t *compile_kept(std::vector<flow_expression> *expressions) {
  // Compiled for the baseline x86-64 platform, as the second-generation databases are.
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  platform.cpu_features = 0;
  while (!expressions->empty()) {
    std::vector<const char *> texts;
    std::vector<unsigned> flags, ids;
    for (const flow_expression &e : *expressions) {
      texts.push_back(e.expression.c_str());
      flags.push_back(e.flags);
      ids.push_back(static_cast<unsigned>(e.number));
    }
    hs_database_t *db = nullptr;
    hs_compile_error_t *error = nullptr;
    if (hs_compile_multi(texts.data(), flags.data(), ids.data(), static_cast<unsigned>(texts.size()), HS_MODE_BLOCK,
                         &platform, &db, &error) == HS_SUCCESS)
      return db;
    const int refused = error != nullptr ? error->expression : -1;
    hs_free_compile_error(error);
    if (refused < 0 || static_cast<std::size_t>(refused) >= expressions->size()) return nullptr;
    expressions->erase(expressions->begin() + refused);
  }
  return nullptr;
}

}  // namespace

std::string prefilter_expression(const std::string &text, unsigned long options, unsigned *flags) {
  if ((options & ~kKeptOptions) != 0) return {};
  *flags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
  if ((options & PCRE_CASELESS) != 0) *flags |= HS_FLAG_CASELESS;
  if ((options & PCRE_DOTALL) != 0) *flags |= HS_FLAG_DOTALL;
  if ((options & PCRE_MULTILINE) != 0) *flags |= HS_FLAG_MULTILINE;
  // Anchored at the start as the flow runs are; a group keeps the text's alternatives inside, and in
  // extended mode a line end closes a trailing comment before the group's end.
  if ((options & PCRE_EXTENDED) != 0) return "^(?:(?x)" + text + "\n)";
  return "^(?:" + text + ")";
}

std::string with_flow_prefilter(const rules_root *root, const std::string &image) {
  chain_index ix;
  const char *reason = nullptr;
  if (!view_chain_index(&ix, root, reinterpret_cast<const unsigned char *>(image.data()), image.size(), nullptr, 0,
                        &reason))
    return image;
  std::vector<flow_expression> expressions = flow_expressions(ix);
  hs_database_t *db = compile_kept(&expressions);
  if (db == nullptr) return image;
  std::vector<std::uint64_t> bits((ix.expressions.size() + 63) / 64, 0);
  for (const flow_expression &e : expressions)
    bits[static_cast<std::size_t>(e.number) / 64] |= std::uint64_t{1} << (e.number % 64);
  try {
    const std::string with = add_flow_prefilter(image, bits, vrex::testing::in_place_bytes(db));
    return with.empty() ? image : with;
  } catch (const std::runtime_error &) {
    return image;
  }
}

}  // namespace vrex::compiler
