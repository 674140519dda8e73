// The prefilters of a chain index image (db/chain_index_image.h): the compiler's part, as a load
// never compiles Hyperscan.
#pragma once

#include <string>

#include "db/model.h"

namespace vrex::compiler {

// The Hyperscan expression standing for a pattern of text compiled with the PCRE options `options`,
// run anchored at the subject's start (a flow) or not (a parameter), with its HS_FLAG_* flags in
// *flags; "" when the options are ones the translation does not keep to (it is then left out).
// relax: counted repeats lose their upper bound (stages::relaxed_repeats) where that still matches
// whatever the text matches, so the expression may match more often than PCRE, never less.
std::string prefilter_expression(const std::string &text, unsigned long options, bool anchored, unsigned *flags,
                                 bool relax = true);

// image (the chain index image of root, patterns in host byte order) with the prefilters of its
// flow expressions and of its filters' parameter expressions added; an expression Hyperscan
// refuses even in prefilter mode is left out (always run by PCRE). image itself when none is taken.
std::string with_prefilters(const rules_root *root, const std::string &image);

}  // namespace vrex::compiler
