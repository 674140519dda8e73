#include "util/pcre_util.h"

#include <cstdint>

namespace vrex {
namespace {

constexpr int kOvectorSize = 30;

struct pcre_sizes {
  std::size_t head;
  std::size_t study;
  // Opcodes of the code frame: opening group, alternative, closing group, end.
  unsigned char bra, alt, ket, end;
  bool frame_known;
};

constexpr std::size_t kLinkSize = 2;  // the library's group links: 2 bytes, most significant first

std::size_t link_at(const unsigned char *p) { return (static_cast<std::size_t>(p[0]) << 8) | p[1]; }

// Learns the frame opcodes from "a|b": BRA link 'a' ALT link 'b' KET link END.
void measure_frame(pcre_sizes *s) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile("a|b", 0, &error, &offset, nullptr);
  if (code == nullptr) return;
  std::size_t size = 0;
  const auto *b = reinterpret_cast<const unsigned char *>(code);
  const std::size_t at = s->head;
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) == 0 && at > 0 && size >= at + 4) {
    const std::size_t to_alt = link_at(b + at + 1);
    if (at + to_alt + 1 + kLinkSize < size) {
      const std::size_t to_ket = link_at(b + at + to_alt + 1);
      const std::size_t ket = at + to_alt + to_ket;
      if (ket + 1 + kLinkSize < size) {
        s->bra = b[at];
        s->alt = b[at + to_alt];
        s->ket = b[ket];
        s->end = b[ket + 1 + kLinkSize];
        s->frame_known = link_at(b + ket + 1) == ket - at && s->bra != s->alt && s->alt != s->ket;
      }
    }
  }
  pcre_free(code);
}

pcre_sizes measure() {
  pcre_sizes s{0, 0, 0, 0, 0, 0, false};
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
  measure_frame(&s);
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

bool pcre_code_frame_sound(const unsigned char *pattern, std::size_t code_start, std::size_t size) {
  const pcre_sizes &s = library_sizes();
  if (!s.frame_known || code_start >= size || size - code_start < 2 * (1 + kLinkSize) + 1) return false;
  if (pattern[code_start] != s.bra) return false;
  std::size_t at = code_start;
  for (;;) {
    if (size - at < 1 + kLinkSize) return false;
    const std::size_t step = link_at(pattern + at + 1);
    if (step == 0 || step > size - at - 1) return false;
    at += step;
    if (pattern[at] == s.alt) continue;
    if (pattern[at] != s.ket) return false;
    return size - at >= 1 + kLinkSize + 1 && link_at(pattern + at + 1) == at - code_start &&
           pattern[at + 1 + kLinkSize] == s.end;
  }
}

bool pcre_pattern_fits(const unsigned char *pattern, std::size_t room, std::size_t *size_out) {
  const std::size_t head = pcre_head_size();
  if (head == 0 || room < head) return false;
  const auto *code = reinterpret_cast<const pcre *>(pattern);
  std::size_t size = 0;
  const unsigned char *names = nullptr;
  int name_count = 0, name_entry_size = 0;
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) != 0 || size < head || size > room ||
      pcre_fullinfo(code, nullptr, PCRE_INFO_NAMETABLE, &names) != 0 ||
      pcre_fullinfo(code, nullptr, PCRE_INFO_NAMECOUNT, &name_count) != 0 ||
      pcre_fullinfo(code, nullptr, PCRE_INFO_NAMEENTRYSIZE, &name_entry_size) != 0 || name_count < 0 ||
      name_entry_size < 0)
    return false;
  const std::uint64_t code_start = static_cast<std::uint64_t>(names - pattern) +
                                   static_cast<std::uint64_t>(name_count) * static_cast<std::uint64_t>(name_entry_size);
  if (code_start >= size || !pcre_code_frame_sound(pattern, static_cast<std::size_t>(code_start), size)) return false;
  if (size_out != nullptr) *size_out = size;
  return true;
}
std::size_t pcre_study_size() { return library_sizes().study; }

}  // namespace vrex
