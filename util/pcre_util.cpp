#include "util/pcre_util.h"

#include <cstdint>

namespace vrex {
namespace {

constexpr int kOvectorSize = 30;

struct pcre_sizes {
  std::size_t head;
  std::size_t study;
};

pcre_sizes measure() {
  pcre_sizes s{0, 0};
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile("a", 0, &error, &offset, nullptr);
  if (code == nullptr) return s;
  const unsigned char *table = nullptr;
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_NAMETABLE, &table) == 0 && table != nullptr)
    s.head =
        static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(table) - reinterpret_cast<std::uintptr_t>(code));
  pcre_extra *extra = pcre_study(code, PCRE_STUDY_EXTRA_NEEDED, &error);
  std::size_t study = 0;
  if (extra != nullptr && pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &study) == 0) s.study = study;
  pcre_free_study(extra);
  pcre_free(code);
  return s;
}

const pcre_sizes &library_sizes() {
  static const pcre_sizes sizes = measure();
  return sizes;
}

}  // namespace

bool pcre_matches(const pcre *code, const pcre_extra *extra, const char *subject, int length, int options) {
  int ovector[kOvectorSize];
  return pcre_exec(code, extra, subject, length, 0, options, ovector, kOvectorSize) > 0;
}

std::size_t pcre_head_size() { return library_sizes().head; }
std::size_t pcre_study_size() { return library_sizes().study; }

}  // namespace vrex
