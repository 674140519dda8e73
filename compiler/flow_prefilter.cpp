#include "compiler/flow_prefilter.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/source_model.h"
#include "db/chain_index_image.h"

namespace vrex::compiler {

namespace {

// PCRE compile options whose patterns Hyperscan reads alike (or, for $ and laziness, matches at
// least as often): anything else (UTF-8, newline conventions, ...) leaves the expression out.
constexpr unsigned long kKeptOptions = PCRE_CASELESS | PCRE_MULTILINE | PCRE_DOTALL | PCRE_EXTENDED | PCRE_ANCHORED |
                                       PCRE_DOLLAR_ENDONLY | PCRE_UNGREEDY | PCRE_EXTRA;

struct prefilter_entry {
  std::int32_t number;
  std::string expression;  // relaxed when that applies
  unsigned flags;
  std::string exact;  // the expression as written when `expression` is relaxed, else ""
  std::size_t relaxed_repeats = 0;  // counted repeats `expression` leaves unbounded
};

// The ",}" in s: relaxing a counted repeat adds one.
std::size_t commas_closing(const std::string &s) {
  std::size_t n = 0;
  for (std::size_t at = s.find(",}"); at != std::string::npos; at = s.find(",}", at + 2)) ++n;
  return n;
}

// Adds expression n of pattern p (text and compiled code) to found once, when it translates.
void add_expression(std::int32_t n, const pattern_block *p, bool anchored, std::map<std::int32_t, prefilter_entry> *found) {
  if (n < 0 || found->count(n) != 0 || p == nullptr || pattern_size(p) <= 0) return;
  const char *text = pattern_text(p);
  unsigned long options = 0;
  if (text == nullptr || pcre_fullinfo(static_cast<const pcre *>(pattern_code(p)), nullptr, PCRE_INFO_OPTIONS, &options) != 0)
    return;
  unsigned flags = 0;
  std::string expression = prefilter_expression(text, options, anchored, &flags);
  if (expression.empty()) return;
  std::string exact = prefilter_expression(text, options, anchored, &flags, false);
  if (exact == expression) exact.clear();
  const std::size_t repeats = exact.empty() ? 0 : commas_closing(expression) - commas_closing(exact);
  (*found)[n] = {n, std::move(expression), flags, std::move(exact), repeats};
}

std::vector<prefilter_entry> in_order(std::map<std::int32_t, prefilter_entry> &&found) {
  std::vector<prefilter_entry> out;
  for (auto &[n, e] : found) out.push_back(std::move(e));
  return out;
}

// The distinct flow expressions of the index that translate, by number.
std::vector<prefilter_entry> flow_expressions(const chain_index &ix) {
  std::map<std::int32_t, prefilter_entry> found;
  for (std::size_t i = 0; i < ix.rules.size(); ++i) {
    const indexed_rule r = ix.rules[i];
    if (r.flow_expression >= 0) add_expression(r.flow_expression, flow_pattern(indexed_rule_record(&ix, r)), true, &found);
  }
  return in_order(std::move(found));
}

// The distinct parameter expressions of the filters that translate, by number (a script pattern's
// text is not stored: those are left out).
std::vector<prefilter_entry> param_expressions(const chain_index &ix) {
  std::map<std::int32_t, prefilter_entry> found;
  for (std::size_t i = 0; i < ix.filters.size(); ++i) {
    const rule_filter f = ix.filters[i];
    if (f.test != kGeneralTest && f.test != kFirstParamTest && f.test != kSecondParamTest) continue;
    const rule_record *rule = indexed_rule_record(&ix, ix.rules[i]);
    const param_matcher *m = f.test == kGeneralTest ? param_test(rule) : f.test == kFirstParamTest ? param0_test(rule) : param1_test(rule);
    if (match_kind(m) == kRegexMatcher) add_expression(f.expression, matcher_pattern(m), false, &found);
  }
  return in_order(std::move(found));
}

// One database of expressions, dropping each one Hyperscan refuses; nullptr when none is left or
// the set as a whole is refused.
hs_database_t *compile_kept(std::vector<prefilter_entry> *expressions) {
  // Compiled for the baseline x86-64 platform, as the second-generation databases are.
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  platform.cpu_features = 0;
  while (!expressions->empty()) {
    std::vector<const char *> texts;
    std::vector<unsigned> flags, ids;
    for (const prefilter_entry &e : *expressions) {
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
    // A refused relaxation is retried as written; an expression refused as written is left out.
    prefilter_entry &e = (*expressions)[static_cast<std::size_t>(refused)];
    if (!e.exact.empty())
      e.expression = std::move(e.exact), e.exact.clear();
    else
      expressions->erase(expressions->begin() + refused);
  }
  return nullptr;
}

// At most this many expressions per database. Hyperscan's compile time grows a little faster than
// the count and with each expression's length (10000 narrow rules: 9245 distinct flows, 3.7 s, the
// 6000 shortest 1.6 s); the longest are left out, run by PCRE alone as a refused one is.
constexpr std::size_t kMaxPrefiltered = 6000;

// Up to this many expressions a database compiles fast whatever it holds, and an expression with
// one bounded gap is kept as written: unbounded, it finds more flows that PCRE then rejects. A run
// of bounded gaps (two or more) is what makes a database slow to compile: always relaxed.
constexpr std::size_t kSmallDatabase = 1000;

void keep_exact_where_cheap(std::vector<prefilter_entry> *expressions) {
  if (expressions->size() > kSmallDatabase) return;
  for (prefilter_entry &e : *expressions)
    if (!e.exact.empty() && e.relaxed_repeats < 2) e.expression = std::move(e.exact), e.exact.clear();
}

// expressions less the longest ones past kMaxPrefiltered, in number order.
void keep_shortest(std::vector<prefilter_entry> *expressions) {
  if (expressions->size() <= kMaxPrefiltered) return;
  std::stable_sort(expressions->begin(), expressions->end(), [](const prefilter_entry &a, const prefilter_entry &b) {
    return a.expression.size() < b.expression.size();
  });
  expressions->resize(kMaxPrefiltered);
  std::sort(expressions->begin(), expressions->end(),
            [](const prefilter_entry &a, const prefilter_entry &b) { return a.number < b.number; });
}

// The in-place bytes of one database of expressions, with their bits set in bits; "" when none is
// taken.
std::string prefilter_database(std::vector<prefilter_entry> expressions, std::uint64_t *bits) {
  keep_exact_where_cheap(&expressions);
  keep_shortest(&expressions);
  hs_database_t *db = compile_kept(&expressions);
  if (db == nullptr) return {};
  std::string bytes;
  try {
    bytes = vrex::testing::in_place_bytes(db);
  } catch (const std::runtime_error &) {
    return {};
  }
  for (const prefilter_entry &e : expressions)
    bits[static_cast<std::size_t>(e.number) / 64] |= std::uint64_t{1} << (e.number % 64);
  return bytes;
}

}  // namespace

std::string prefilter_expression(const std::string &text, unsigned long options, bool anchored, unsigned *flags,
                                 bool relax) {
  if ((options & ~kKeptOptions) != 0) return {};
  *flags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
  if ((options & PCRE_CASELESS) != 0) *flags |= HS_FLAG_CASELESS;
  if ((options & PCRE_DOTALL) != 0) *flags |= HS_FLAG_DOTALL;
  if ((options & PCRE_MULTILINE) != 0) *flags |= HS_FLAG_MULTILINE;
  // A group keeps the text's alternatives inside (behind the anchor of a flow run), and in extended
  // mode a line end closes a trailing comment before the group's end.
  const std::string open = anchored ? "^(?:" : "(?:";
  // Counted repeats lose their upper bound: a superset, and it keeps the databases of gap-heavy
  // sets small and fast to compile.
  const std::string relaxed = relax ? stages::relaxed_repeats(text) : "";
  const std::string &body = relaxed.empty() ? text : relaxed;
  if ((options & PCRE_EXTENDED) != 0) return open + "(?x)" + body + "\n)";
  return open + body + ")";
}

std::string with_prefilters(const rules_root *root, const std::string &image) {
  chain_index ix;
  const char *reason = nullptr;
  if (!view_chain_index(&ix, root, reinterpret_cast<const unsigned char *>(image.data()), image.size(), nullptr, 0,
                        &reason))
    return image;
  const std::size_t words = (ix.expressions.size() + 63) / 64;
  std::vector<std::uint64_t> bits(2 * words, 0);
  // The two databases are compiled at once, each on its own thread, into their own halves of bits.
  std::vector<prefilter_entry> flows = flow_expressions(ix), params_in = param_expressions(ix);
  std::string flow, params;
  std::thread params_thread([&] { params = prefilter_database(std::move(params_in), bits.data() + words); });
  flow = prefilter_database(std::move(flows), bits.data());
  params_thread.join();
  const std::string with = add_prefilters(image, bits, flow, params);
  return with.empty() ? image : with;
}

}  // namespace vrex::compiler
