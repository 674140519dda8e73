// Writes rules whitelist files (versions 3 and 4) from a list of entries, in the layouts the engine
// reads, with the malformed variants the reader must survive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrex::testing {

struct WhitelistEntry {
  std::string name;                     // "" is the global entry
  std::vector<std::uint32_t> rule_ids;  // version 3 keeps the first 32, version 4 the first 255
};

// Version 3: the version word, then one 4228-byte record per entry (reserved 0, the name
// NUL-padded to 4096 bytes, 32 identifiers with 0 in unused slots). A name of 4096 bytes or more
// fills its field with no terminator (malformed); longer names are cut to 4096.
std::string whitelist_file_v3(const std::vector<WhitelistEntry> &entries, std::uint32_t version = 3);

// How a version-4 entry's name field is laid out.
enum class WhitelistNameForm {
  aligned,       // name, NUL, zero padding so that the identifiers start at a file offset divisible by 4
  unpadded,      // name and NUL only
  unterminated,  // name bytes only, no NUL inside the field (malformed)
};

// Version 4: the version word, then per entry name_length (u16), the name field, id_count (u8) and
// the identifiers, back to back. Names are cut to fit a 16-bit field.
std::string whitelist_file_v4(const std::vector<WhitelistEntry> &entries,
                              WhitelistNameForm form = WhitelistNameForm::aligned, std::uint32_t version = 4);

}  // namespace vrex::testing
