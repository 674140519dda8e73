#include "db/rule_filter.h"

#include <algorithm>
#include <cstring>

#include "db/chain_index.h"
#include "shared-storage/map.h"

namespace vrex {

namespace {

// Facts a rule needs, the most telling first: longer edges, then characters, then counts.
class needs {
 public:
  explicit needs(const std::vector<expression_info> *expressions) : expressions_(expressions) {}
  void add(std::uint16_t fact, int rank) {
    if (fact == kFactAlways) return;
    for (const auto &[f, r] : list_)
      if (f == fact) return;
    list_.emplace_back(fact, rank);
  }
  // An edge test of text[0, n) (n from the record) at the start or, with at_end, the end.
  void edge(edge_kind kind, const char *text, std::uint64_t n, bool at_end) {
    if (text == nullptr || n == 0) return;
    const int length = static_cast<int>(std::min<std::uint64_t>(n, kEdgeBytes));
    // The bytes the fact covers must be the text's own (not past a NUL that ends it early).
    if (std::strlen(text) < n) return;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text) + (at_end ? n - static_cast<std::uint64_t>(length) : 0);
    add(edge_fact(kind, bytes, length), 10 + length);
  }
  // What the index found of an expression over the parameters (byte_fact) or the script name; the
  // first expression test found becomes the filter's.
  void expression(std::int32_t n, filter_test test, std::uint16_t byte_fact) {
    if (n < 0) return;
    if (test_ == kNoFilterTest) {
      test_ = test;
      expression_ = n;
    }
    const expression_info *e = &(*expressions_)[static_cast<std::size_t>(n)];
    if (e->required[0] >= 0) add(static_cast<std::uint16_t>(byte_fact + fold_byte(static_cast<unsigned char>(e->required[0]))), 5);
    if (e->first[0] >= 0) add(static_cast<std::uint16_t>(byte_fact + fold_byte(static_cast<unsigned char>(e->first[0]))), 4);
  }
  void fill(rule_filter *f) {
    std::stable_sort(list_.begin(), list_.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    for (std::size_t i = 0; i < 4 && i < list_.size(); ++i) f->facts[i] = list_[i].first;
    f->expression = expression_;
    f->test = test_;
  }

 private:
  const std::vector<expression_info> *expressions_;
  std::vector<std::pair<std::uint16_t, int>> list_;
  std::int32_t expression_ = -1;
  filter_test test_ = kNoFilterTest;
};

std::uint64_t function_bits(const rule_record *rule, const std::vector<std::string> &names) {
  if (!functions_only(rule)) return ~std::uint64_t{0};
  map *m = rule_functions(rule);
  if (m == nullptr) return 0;  // no name passes
  std::uint64_t bits = 0;
  map_iter it = map_iter_();
  while (const char *name = map_next_(m, &it)) {
    const auto at = std::lower_bound(names.begin(), names.end(), name);
    if (at == names.end() || *at != name) return ~std::uint64_t{0};  // past the 63rd name: not filtered
    bits |= std::uint64_t{1} << (at - names.begin());
  }
  return bits;
}

// A general or position matcher: a prefix compare or an expression over the parameter(s).
void matcher_needs(const param_matcher *m, filter_test test, edge_kind start, std::uint16_t count_fact, needs *n,
                   const std::function<std::int32_t(const void *code)> &number) {
  const pattern_block *p = matcher_pattern(m);
  switch (match_kind(m)) {
    case kPrefixMatcher: {
      const std::int32_t length = text_length(m);
      n->add(count_fact, 1);
      if (length > 0) n->edge(start, pattern_text(p), static_cast<std::uint64_t>(length), false);
      break;
    }
    case kRegexMatcher:
      n->add(count_fact, 1);
      if (pattern_size(p) > 0) n->expression(number(pattern_code(p)), test, kFactParamByte);
      break;
    default:
      break;
  }
}

}  // namespace

void collect_function_names(const rule_record *rule, std::vector<std::string> *names) {
  map *m = functions_only(rule) ? rule_functions(rule) : nullptr;
  if (m == nullptr) return;
  map_iter it = map_iter_();
  while (const char *name = map_next_(m, &it)) names->emplace_back(name);
}

rule_filter make_rule_filter(const rule_record *rule, const std::vector<std::string> &function_names,
                             const std::vector<expression_info> &expressions,
                             const std::function<std::int32_t(const void *code)> &number) {
  rule_filter f{function_bits(rule, function_names), {kFactAlways, kFactAlways, kFactAlways, kFactAlways}, -1, kNoFilterTest, {0, 0, 0}};
  if (mail_rule(rule) == kMailRule) {
    f.functions = ~std::uint64_t{0};  // a mail rule is the heuristic's verdict alone
    return f;
  }
  needs n(&expressions);
  const std::int32_t mode = file_mode(rule);
  if (mode == kFileDanger) n.add(kFactParams, 1);
  if (mode != kFileDanger && mode != kFileDangerOrExclude) {
    // The matcher's ordinary tests; each one alone rejects a call that lacks what it needs.
    if (param_suffix(rule) != nullptr && param_suffix_length(rule) > 0) {
      n.add(kFactParams, 1);
      n.edge(kParamEnd, param_suffix(rule), param_suffix_length(rule), true);
    }
    // Flagged rules test the general matcher on the first parameter only.
    matcher_needs(param_test(rule), kGeneralTest, rule_flags(rule) > 0 ? kParam0Start : kParamStart, kFactParams, &n,
                  number);
    matcher_needs(param0_test(rule), kFirstParamTest, kParam0Start, kFactParams, &n, number);
    matcher_needs(param1_test(rule), kSecondParamTest, kParam1Start, kFactTwoParams, &n, number);
    if (script_test_kind(rule) == kScriptSuffix) n.edge(kScriptEnd, script_suffix(rule), script_suffix_length(rule), true);
    if (script_test_kind(rule) == kScriptPattern && script_pattern_size(rule) > 0)
      n.expression(number(script_pattern(rule)), kScriptTest, kFactScriptByte);
    if (uses_param_set(rule)) n.add(kFactLongParam, 2);
  }
  n.fill(&f);
  return f;
}

}  // namespace vrex
