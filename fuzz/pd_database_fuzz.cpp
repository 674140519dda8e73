// The second-generation database reader over arbitrary files: header, offsets, lists, records and
// the images handed to the Hyperscan runtime; for a file that maps, every function record is
// enumerated and described. Only genuine compiled code reaches the two libraries (fuzz/shield.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/pd_database.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/seeds.h"
#include "fuzz/shield.h"
#include "support/pd_builder.h"
#include "util/bytes.h"
#include "util/paths.h"

namespace vrex::fuzz {

// Registers the images and confirmation patterns of the seed databases as genuine, once.
inline void pd_fixture() {
  static const bool done = [] {
    set_data_dir_for_tests(work_dir().c_str());
    for (const auto &named : pd_databases()) {
      const vrex::testing::PdFile file = vrex::testing::build_pd_database(named.second);
      for (std::uint64_t at : file.layout.images) shield_add_hs_image(file.bytes.data() + at);
      for (std::uint64_t at : file.layout.confirms) {
        if (at != 0) shield_add_pcre_pattern(file.bytes.data() + at + kPdConfirmPattern);
      }
    }
    return true;
  }();
  (void)done;
}

// The records a host would be handed: the read-mode record, the function table, the request-start
// record (null entries skipped).
inline std::vector<const pd_function *> pd_records() {
  std::vector<const pd_function *> out;
  const unsigned char *h = pd_map();
  if (h == nullptr) return out;
  auto add = [&](std::uint64_t offset) {
    if (const unsigned char *p = pd_at(offset)) out.push_back(reinterpret_cast<const pd_function *>(p));
  };
  add(pd_header_read_mode_function_offset(h));
  for (std::size_t i = 0; !pd_is_null(pd_header_function_entry(h, i)); ++i) add(pd_header_function_entry(h, i));
  add(pd_header_request_start_function_offset(h));
  return out;
}

inline int fuzz_pd_database(const std::uint8_t *data, std::size_t size) {
  pd_fixture();
  shield().active = true;
  static const std::string path = work_path("fuzz.rules.v2");
  if (!write_file(path, data, size)) return 0;
  vrex_pd_set_v2_database_paths(path.c_str(), path.c_str());
  if (vrex_pd_database_init() == 1) {
    if (pd_map() == nullptr || pd_map_length() != size) __builtin_trap();
    for (const pd_function *f : pd_records()) {
      char info[3];
      vrex_pd_database_make_info(f, info);
      (void)pd_function_name(f);
    }
  } else if (pd_map() != nullptr || pd_fd() != -1 || pd_scratch() != nullptr) {
    __builtin_trap();
  }
  vrex_pd_database_deinit();
  std::remove(path.c_str());
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_pd_database(data, size);
}
#endif
