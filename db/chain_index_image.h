// The chain index as one block of bytes (its image): what build_chain_index makes and keeps, and
// what an index file of the install holds after its header. Little-endian fixed-layout records
// read through memcpy, every section 8-aligned from the image's start:
//   0   u32 number of sections (12), u32 CRC-32C (from 0) of the prefiltered section's bytes
//   8   i64 rule_base - root (bytes), i64 code_base - root, u64 1 when there is a code_base else 0
//   32  12 x {u64 offset from the image's start, u64 count}: chains (indexed_chain), buckets (u32,
//       kBucketsPerChain per chain), rules (indexed_rule), filters (rule_filter, one per rule),
//       positions (u32), narrow_positions (u16), expressions (expression_info), by_address
//       (address_slot, a power of two of them), function names (bytes: NUL-terminated names,
//       sorted, at most kFilterFunctionBits), prefiltered (u64 words: none, or W words of bits for
//       the flow prefilter then W for the parameters', bit n for expression n, W = expressions / 64
//       rounded up), the flow prefilter and the parameters' (bytes: in-place Hyperscan databases,
//       each 64-aligned from the image's start, which lies 64-aligned in memory; none without bits)
//   224 the sections
// A load builds the image without the prefilters; the compiler adds them (add_prefilters).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/chain_index.h"

namespace vrex {

// The index's arrays as the builder makes them.
struct chain_index_parts {
  std::vector<indexed_chain> chains;
  std::vector<std::uint32_t> buckets;
  std::vector<indexed_rule> rules;
  std::vector<rule_filter> filters;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint16_t> narrow_positions;
  std::vector<expression_info> expressions;
  std::vector<address_slot> by_address;
  std::vector<std::string> function_names;
  std::vector<std::uint64_t> prefiltered;
  std::string prefilter, param_prefilter;
  const unsigned char *rule_base = nullptr;
  const unsigned char *code_base = nullptr;
};

std::string pack_chain_index(const chain_index_parts &parts, const rules_root *root);

// Points ix's arrays into image[0, size) and sizes its per-process vectors. An image of another
// source (a file) is checked first: sections inside the image, counts that agree, positions,
// expression numbers and facts in range, rule records and expression addresses inside the region
// [region, region + region_bytes); *reason receives what is wrong. A built image (region NULL)
// is taken as it is.
bool view_chain_index(chain_index *ix, const rules_root *root, const unsigned char *image, std::size_t size,
                      const void *region, std::size_t region_bytes, const char **reason);

// The image with the prefilter databases of the flow and of the parameters (in-place bytes,
// identifiers expression numbers, "" for none) and the bits of the expressions they hold (the
// flow's words then the parameters', a bit per expression of the image each); "" when the image has
// them already, there is neither or the bits do not fit.
std::string add_prefilters(const std::string &image, const std::vector<std::uint64_t> &prefiltered, const std::string &flow,
                           const std::string &params);

// Makes ix (owned from now on) the current index, replacing any earlier one.
void install_chain_index(chain_index *ix);

// True when the names are sorted, distinct and at most kFilterFunctionBits.
bool function_names_sound(const std::vector<std::string> &names);

}  // namespace vrex
