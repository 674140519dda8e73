/*
 * Builds whitelist files in memory and returns their bytes as a string. Both writers emit the
 * version word, then walk the entries in order, appending through the same little-endian helpers.
 * The version argument changes just that word: the function called decides the layout, so a
 * mismatched pair can be produced.
 */
#include "compiler/whitelist_writer.h"

#include <algorithm>
#include <cstddef>

namespace vrex::testing {

namespace {

void put_u32(std::string &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_u16(std::string &out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string whitelist_file_v3(const std::vector<WhitelistEntry> &entries, std::uint32_t version) {
  constexpr std::size_t kNameField = 4096, kIds = 32;
  std::string out;
  put_u32(out, version);
  for (const auto &e : entries) {
    put_u32(out, 0);  // reserved
    std::string name = e.name.substr(0, kNameField);
    name.resize(kNameField, '\0');
    out += name;
    for (std::size_t i = 0; i < kIds; ++i) put_u32(out, i < e.rule_ids.size() ? e.rule_ids[i] : 0);
  }
  return out;
}

std::string whitelist_file_v4(const std::vector<WhitelistEntry> &entries, WhitelistNameForm form,
                              std::uint32_t version) {
  constexpr std::size_t kMaxField = 0xFFFF, kMaxIds = 255;
  std::string out;
  put_u32(out, version);
  for (const auto &e : entries) {
    const bool terminated = form != WhitelistNameForm::unterminated;
    // Leaves room for the NUL, so a terminated name keeps at most 65534 bytes and the size below
    // fits 16 bits.
    std::string field = e.name.substr(0, kMaxField - (terminated ? 1 : 0));
    if (terminated) field.push_back('\0');
    // The identifiers follow the field and the count byte: pad until they start on a multiple of 4.
    if (form == WhitelistNameForm::aligned)
      while ((out.size() + 2 + field.size() + 1) % 4 != 0 && field.size() < kMaxField) field.push_back('\0');
    // The length counts NUL and padding: "abc" as first entry gives 4 + 2 + 4 + 1 = 11, one NUL is
    // added, 5 is written.
    put_u16(out, static_cast<std::uint16_t>(field.size()));
    out += field;
    const std::size_t count = std::min(e.rule_ids.size(), kMaxIds);
    out.push_back(static_cast<char>(count));
    for (std::size_t i = 0; i < count; ++i) put_u32(out, e.rule_ids[i]);
  }
  return out;
}

}  // namespace vrex::testing
