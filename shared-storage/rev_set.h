// Reverse-ordered set: record offsets and the comparisons behind its binary search.
//
// rev_set (24 bytes): 0 ptr items | 8 u32 item_count | 12 u32 capacity | 16 ptr owner_region.
// Stored sets lie unaligned inside a restored region (record, item array and items): every field
// goes through util/bytes.h.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>
#include <cstdint>

namespace vrex {

inline constexpr std::size_t kRevSetOffItems = 0;
inline constexpr std::size_t kRevSetOffItemCount = 8;
inline constexpr std::size_t kRevSetOffCapacity = 12;
inline constexpr std::size_t kRevSetOffOwnerRegion = 16;

// What insertion and the finds return for "no such item".
inline constexpr std::uint32_t kRevSetNone = VREX_REV_SET_NONE;

// Outcome of comparing one item with a text read backwards.
enum class RevOrder { item_before, text_before, found };

// Exact comparison: found when the item is the text reversed.
RevOrder rev_compare_exact(const char *item, const char *text, std::uint32_t length);
// Partial comparison: found when the item is a prefix of the reversed text (the text ends with
// the item's original text); the empty item is found for every text.
RevOrder rev_compare_partial(const char *item, const char *text, std::uint32_t length);

}  // namespace vrex
