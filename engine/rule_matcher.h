// The rule matcher: does one first-generation rule match the current call (flow, function name,
// parameter table, current script)? Also the false-positive check over an fp_set, which the
// second-generation checks and hosts (vrex_check_fp, <vrex/vrex.h>) call directly.
#pragma once

#include <vrex/vrex.h>

#include <cstdint>

#include "db/chain_index.h"
#include "db/model.h"

namespace vrex {

// Between these calls (one check over the indexed model) the matcher runs each expression of the
// index at most once per subject (parameter slot, script name, flow with its current first byte),
// and skips runs that PCRE's findings rule out, with the same results. The parameter table, the
// script name and the flow beyond its first byte must not change in between.
void expression_memo_begin(const chain_index *index);
void expression_memo_end();

// While the memo is in use: the flow test of a rule whose flow pattern is expression n of the index.
// A rule that fails it does not match (the matcher's earlier tests only reject, too).
bool flow_expression_passes(std::int32_t n, const rule_record *rule, const char *flow, std::uint64_t length);
// While the memo is in use: true when that flow test fails without a PCRE run (a result of this
// check, PCRE's findings, the flow prefilter); false when it may pass (flow_expression_passes
// decides).
bool flow_expression_ruled_out(std::int32_t n, const char *flow, std::uint64_t length);

// While the memo is in use: false when the test of rule that its filter names (f.test, not
// kNoFilterTest) fails for the current call, so that the rule does not match. Each expression is
// run once per subject and check.
bool filter_expression_passes(const rule_record *rule, const rule_filter &f);

// The false-positive verdict on a rule that otherwise matched: true (the match stands) for a rule
// with upper-case mode 1, when neither the rule's own patterns (used when it has any lists) nor the
// global ones are loaded, or when none of them matches subject[0, length).
bool survives_fp_check(const rule_record *rule, const char *subject, int length);

}  // namespace vrex

extern "C" {

// 1 when rule matches, else 0. flow (flow_length bytes, newest call first) is the caller's buffer:
// a rule that uses a parameter set or an upper-case mode upper-cases its first byte, whatever the
// outcome. function may be NULL.
int vrex_default_recognizer_rule_match(const rule_record *rule, char *flow, std::uint64_t flow_length,
                                       const char *function);

// 1 when a false-positive pattern of set (the list of the key that the current script name ends
// with; with fallback, the "***" patterns when there is no such list) matches subject.
int vrex_check_fp_inner(const char *subject, int subject_length, int fallback, const fp_set *set);

// The test of one parameter position: 1 when the matcher is no test (match_kind other than 1 and 2)
// or the parameter at position exists and passes it, else 0.
int vrex_precheck_param_fop(const param_matcher *matcher, int position);

// The rule's test of the current script name (suffix or pattern): 1 pass, 0 fail.
int vrex_precheck_script_ext(const rule_record *rule);

}  // extern "C"
