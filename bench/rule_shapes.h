// Seeded generator of rule-set shapes for the benchmarks: how rules spread over the hooked functions
// (rules for every function, rules limited to a few), the mix of flow tests (letters, prefixes,
// patterns), how long the patterns are and how many of them are shared, how many rules carry
// parameter or script-name tests, and how many rules the checked call's flow passes. Each shape is
// written as a rules source and compiled by the rules compiler, together with the call both
// generations are checked with (the same SampleCall as the sample sets).
//
// The non-matching call passes the flow test of the shape's share of the rules that apply to its
// function, and every one of those carries a parameter or script-name test that rejects it; the
// matching call adds one parameter that only the last rule of the set (on the call's chain) accepts.
// The generator checks both with PCRE before it hands the set out, so a set whose calls would not
// give the intended results is never built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/sample_rules.h"

namespace vrex::bench {

struct Shape {
  std::string name;
  unsigned every_function = 20;  // percent of the rules checked for every function
  unsigned min_functions = 1, max_functions = 3;  // functions a limited rule names
  unsigned letter = 30, prefix = 30;  // percent of flow tests by letter and by prefix (the rest: patterns)
  unsigned pattern_letters_max = 3;   // letters a flow pattern names after the newest (1 to this)
  unsigned pattern_gap_max = 6;       // longest gap between two of them, in calls
  unsigned flow_pool = 0;             // distinct flow patterns the rules draw from (0: each its own)
  unsigned param_tests = 33;          // percent of the rules with a parameter test (param, param0 or param1)
  unsigned param_pool = 0;            // distinct parameter patterns (0: each its own)
  unsigned script_tests = 5;          // percent with a script-name test
  unsigned flow_passes = 10;          // percent of the rules applying to the checked function whose flow test the call passes
};

// The shapes every benchmark runs besides the sample sets: "spread" (rules limited to one to three
// of 27 functions beside rules for every function, tests mixed, a third with parameter tests),
// "every" (most rules for every function, long shared patterns), "narrow" (each rule limited to one
// function, patterns only, nearly all distinct, most with parameter tests) and "literal" (letters
// and prefixes, few patterns, many rules on the call's flow).
const std::vector<Shape> &bench_shapes();
const Shape &bench_shape(const std::string &name);

// The set of `rules` rules of the shape; the same shape, count and seed give the same set. The
// set's notes stay empty (they describe the sample sets only). Throws when the compiler refuses the
// source or the calls would not give their results.
SampleSet make_shaped_set(const Shape &shape, std::size_t rules, std::uint64_t seed = 1);

// The rules source alone (what make_shaped_set compiles), for a first-generation benchmark or a
// tool run that compiles it itself.
std::string shaped_source(const Shape &shape, std::size_t rules, std::uint64_t seed = 1, SampleCall *call = nullptr);

// Compiles the rules source in file (both generations) and prints, per stage of the compiler, the
// seconds it took; returns the exit status (0, or 1 when the source does not compile).
int compile_profile(const char *file);

}  // namespace vrex::bench
