// Text and number helpers shared by the engine and the host: trimming, digit conversions, bounded
// copy and append, prefix test, domain extraction and the mapped-page plausibility test for pointers.
// The exported functions are declared in <vrex/vrex.h>.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>

namespace vrex {

// Copies text into out (cap bytes, cap >= 1), cut at cap - 1 bytes, and terminates it; returns the
// number of bytes copied. Nothing of text past its NUL or past cap - 1 bytes is read.
std::size_t copy_cut(char *out, std::size_t cap, const char *text);

}  // namespace vrex

extern "C" {

// Host part of a URL or host text into out (256 bytes, always terminated): the text after the
// first "://" (if any), without a leading "www.", up to the first ":" or "/", at most 255 bytes.
// Texts of at most 3 bytes (before or after the scheme) are copied as they are.
void vrex_extract_domain_name(const char *text, char *out);

}  // extern "C"
