// Sample-shaped rule sets for the benchmarks, written as a rules source (JSON) and compiled by the
// rules compiler into both database generations: a chosen number of rules (a mix of letter, prefix
// and pattern flow tests, many with parameter tests, script-name tests, function filters, parameter
// sets, false-positive sets, identifier bands and levels), hooked functions, chains, a whitelist,
// targets, domains, exclude patterns and a few per-script rules, together with the call both
// generations are checked with.
//
// Every rule lies on the walk of the checked call (its function's chain and a chain checked for
// every function), so a check evaluates all of them up to the first match. The non-matching call
// passes the flow test of about a quarter of the rules and is then rejected by their parameter
// tests; the matching call differs only in its parameters and is matched by the last rule of the
// walk, so both calls evaluate the whole set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/compile_rules.h"

namespace vrex::bench {

// The hooked call both generations are checked with.
struct SampleCall {
  std::string function;     // hooked function name
  char letter = 0;          // its flow code
  int key = 0;              // its chain key
  std::string flow;         // flow string, newest first ("f|w|...|")
  std::string script;       // current script name
  std::vector<std::string> params_nomatch;
  std::vector<std::string> params_match;
  std::uint32_t match_id = 0;  // identifier of the rule the matching call must report
};

// What a non-matching check meets in one rule (every rule but the matching one has a note).
struct RuleNote {
  std::uint32_t id = 0;
  bool whitelisted = false;       // exempt for the call's script: rejected before any regular expression
  bool flow_regex = false;        // flow test by regular expression
  bool flow_passes = false;       // the call's flow passes the flow test
  bool stops_after_flow = false;  // danger-file or mail rule: decided without parameter tests
  bool script_regex = false;      // script-name test by regular expression (passes for the call)
  bool script_suffix = false;     // script-name test by suffix (passes for the call)
  bool param_regex = false;       // a parameter test by regular expression (rejects the call)
  bool cheap_reject = false;      // a prefix, suffix or parameter-set test rejects the call
  bool suffix_reject = false;     // of those, a parameter suffix test
  bool param0_only = false;       // rule flags above 0: the parameter regex looks at parameter 0 only
};

struct SampleSet {
  std::size_t rules = 0;
  std::vector<RuleNote> notes;  // in the order of the compiled model's rule list
  SampleCall call;
  std::string source;           // the rules source
  compiler::Compiled compiled;  // what the compiler made of it; compiled.v1 is the first-generation model
};

// The set of `rules` rules; the same seed gives the same set. Throws when the compiler refuses the
// source (the diagnostics are in the message).
SampleSet make_sample_set(std::size_t rules, std::uint64_t seed = 1);

// Compiles a source the benchmarks made; throws with the compiler's diagnostics when it is refused.
compiler::Compiled compile_or_throw(const std::string &source, const std::string &name);

// Regular-expression runs that a non-matching first-generation check of the set makes (with params
// parameters), worked out from the notes: in the rule matcher's order (whitelist, letter and prefix
// flow tests, the danger-file and mail decisions, then every comparison, search and prefix test of
// an ordinary rule before its flow, script and parameter expressions), and in the order that ran
// a rule's expressions before its cheap tests (flow, script, parameter suffix, parameter test).
struct RegexRuns {
  unsigned total = 0;
  unsigned regex_first = 0;
};
RegexRuns expected_regex_runs(const SampleSet &s, std::size_t params);

// Hooked functions of every sample set (name, letter), letters 'a' to 'z'.
const std::vector<std::pair<std::string, char>> &sample_functions();

// The source's "functions" list for these hooked functions (the checked one with parameter
// flags 2, a few flagged), for other sources the benchmarks compile.
std::string sample_functions_json();

// Path endings stored in every set's target set, and paths to search it with (hits and misses).
const std::vector<std::string> &sample_target_endings();
const std::vector<std::string> &sample_search_paths();

}  // namespace vrex::bench
