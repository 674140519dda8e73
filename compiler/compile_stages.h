// The stages of compile_source(), in their order: reading the source into the model (with its
// errors), warnings about rule shapes, the second generation's scanner checks, and the writers of
// the two generations' records.
#pragma once

#include <string>

#include "compiler/compile_rules.h"
#include "compiler/diagnostics.h"
#include "compiler/source_model.h"

namespace vrex::compiler::stages {

// Reads and checks the whole source j into *src; errors go to cx.
void read_source(Context &cx, const json &j, Source *src);
// Warns about rules that never fire and shapes the two generations decide differently.
void warn_rule_shapes(Context &cx, const Source &src);
// Second-generation confirmations that PCRE must accept, and exclude patterns the scanner must.
void check_v2_confirmations(Context &cx, const Source &src, const Progress &progress);
// After build_v2 threw testing::PdScannerRefused: one scanner compile per pattern, an error for
// each rule pattern the scanner refuses; a relaxed scanner pattern it refuses is not used again.
void check_v2_scanner_patterns(Context &cx, const Source &src, const Progress &progress);
// The first-generation record of one rule, and the whole first-generation description.
rdb::Rule v1_rule(const SourceRule &s);
rdb::Database build_v1(const Source &src, const Progress &progress);
// The ".rules.v2" file image.
std::string build_v2(const Source &src, const Progress &progress);

}  // namespace vrex::compiler::stages
