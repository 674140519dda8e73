// The flow prefilter of a chain index image (db/chain_index_image.h): the compiler's part, as a
// load never compiles Hyperscan.
#pragma once

#include <string>

#include "db/model.h"

namespace vrex::compiler {

// The Hyperscan expression standing for a flow pattern of text compiled with the PCRE options
// `options`, run anchored at the flow's start, with its HS_FLAG_* flags in *flags; "" when the
// options are ones the translation does not keep to (the expression is then left out).
std::string prefilter_expression(const std::string &text, unsigned long options, unsigned *flags);

// image (the chain index image of root, patterns in host byte order) with the prefilter of its flow
// expressions added; an expression Hyperscan refuses even in prefilter mode is left out (always run
// by PCRE). image itself when none is taken.
std::string with_flow_prefilter(const rules_root *root, const std::string &image);

}  // namespace vrex::compiler
