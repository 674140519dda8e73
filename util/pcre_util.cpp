#include "util/pcre_util.h"

#include <cstdint>
#include <cstring>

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

namespace {

// Offset from code_start of the end opcode that the frame leads to, or 0 when the frame is broken.
std::size_t frame_end(const unsigned char *pattern, std::size_t code_start, std::size_t size) {
  const pcre_sizes &s = library_sizes();
  if (!s.frame_known || code_start >= size || size - code_start < 2 * (1 + kLinkSize) + 1) return 0;
  if (pattern[code_start] != s.bra) return 0;
  std::size_t at = code_start;
  for (;;) {
    if (size - at < 1 + kLinkSize) return 0;
    const std::size_t step = link_at(pattern + at + 1);
    if (step == 0 || step > size - at - 1) return 0;
    at += step;
    if (pattern[at] == s.alt) continue;
    if (pattern[at] != s.ket) return 0;
    const bool closed = size - at >= 1 + kLinkSize + 1 && link_at(pattern + at + 1) == at - code_start &&
                        pattern[at + 1 + kLinkSize] == s.end;
    return closed ? at + 1 + kLinkSize - code_start : 0;
  }
}



// Opcodes of the 8-bit library with 2-byte links: the fixed length of each, 0 where the length is
// read from the code.
enum : unsigned char {
  kOpEnd = 0,
  kOpNotDigit = 6,
  kOpNotProp = 15,
  kOpProp = 16,
  kOpChar = 29,        // first of the opcodes that end in one character (29..84)
  kOpLastCharOp = 84,
  kOpTypeStar = 85,    // type repeats 85..97: a type byte, then (upto forms) a count
  kOpTypeUpto = 91,
  kOpTypeMinUpto = 92,
  kOpTypeExact = 93,
  kOpTypePosUpto = 97,
  kOpExtUni = 22,
  kOpXclass = 112,
  kOpRef = 113,
  kOpRefI = 114,
  kOpDnRef = 115,
  kOpDnRefI = 116,
  kOpRecurse = 117,
  kOpCallout = 118,
  kOpAlt = 119,
  kOpKet = 120,
  kOpKetRpos = 123,
  kOpReverse = 124,
  kOpAssert = 125,
  kOpAssertBackNot = 128,
  kOpCbra = 133,
  kOpCbraPos = 134,
  kOpCond = 135,
  kOpScbra = 138,
  kOpScbraPos = 139,
  kOpScond = 140,
  kOpCref = 141,
  kOpDnCref = 142,
  kOpRref = 143,
  kOpDnRref = 144,
  kOpDef = 145,
  kOpBraZero = 146,
  kOpBraPosZero = 148,
  kOpClose = 160,
  kOpSkipZero = 161,
  kOpMark = 149,
  kOpPruneArg = 151,
  kOpSkipArg = 153,
  kOpThenArg = 155,
  kOpTableLength = 162,
};

constexpr unsigned char kOpLengths[] = {
    1,                                                      // END
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,               // SOD .. ANYBYTE
    3, 3,                                                   // NOTPROP, PROP
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,                     // ANYNL .. CIRCM
    2, 2, 2, 2,                                             // CHAR, CHARI, NOT, NOTI
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,                  // single-character repeats
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,                  // caseless
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,                  // negated
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,                  // negated caseless
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,                  // type repeats
    1, 1, 1, 1, 1, 1, 5, 5, 1, 1, 1, 5,                     // class and reference repeats
    33, 33, 0,                                              // CLASS, NCLASS, XCLASS
    3, 3, 5, 5,                                             // REF, REFI, DNREF, DNREFI
    3, 6,                                                   // RECURSE, CALLOUT
    3, 3, 3, 3, 3,                                          // ALT, KET, KETRMAX, KETRMIN, KETRPOS
    3,                                                      // REVERSE
    3, 3, 3, 3,                                             // assertions
    3, 3, 3, 3, 5, 5, 3,                                    // ONCE, ONCE_NC, BRA, BRAPOS, CBRA, CBRAPOS, COND
    3, 3, 5, 5, 3,                                          // SBRA, SBRAPOS, SCBRA, SCBRAPOS, SCOND
    3, 5, 3, 5, 1,                                          // CREF, DNCREF, RREF, DNRREF, DEF
    1, 1, 1,                                                // BRAZERO, BRAMINZERO, BRAPOSZERO
    3, 1, 3, 1, 3, 1, 3, 1,                                 // MARK, PRUNE(_ARG), SKIP(_ARG), THEN(_ARG), COMMIT
    1, 1, 1, 3, 1,                                          // FAIL, ACCEPT, ASSERT_ACCEPT, CLOSE, SKIPZERO
};
static_assert(sizeof kOpLengths == kOpTableLength);

// Extra bytes of a UTF-8 character whose first byte is c.
std::size_t utf8_extra(unsigned char c) {
  if (c < 0xc0) return 0;
  if (c < 0xe0) return 1;
  if (c < 0xf0) return 2;
  if (c < 0xf8) return 3;
  if (c < 0xfc) return 4;
  return 5;
}

bool opens_group(unsigned char op) { return op >= kOpAssert && op <= kOpScond; }
bool closes_group(unsigned char op) { return op >= kOpKet && op <= kOpKetRpos; }

// The walk over the code up to the end opcode at offset end (from code_start).
bool walk_code(const unsigned char *pattern, std::size_t code_start, std::size_t end, bool utf, int names,
               int captures) {
  const std::size_t length = end + 1;  // the code up to its end opcode
  if (length > 65536) return false;  // 2-byte links cannot span more
  const unsigned char *code = pattern + code_start;
  // Opcode starts, so that every link can be checked to land on one.
  std::uint64_t starts[65536 / 64];
  std::memset(starts, 0, (length + 63) / 64 * sizeof starts[0]);
  std::size_t at = 0;
  for (;;) {
    if (at >= length) return false;
    const unsigned char op = code[at];
    if (op >= kOpTableLength) return false;
    starts[at / 64] |= std::uint64_t{1} << (at % 64);
    if (op == kOpEnd) break;
    std::size_t step = kOpLengths[op];
    if (op == kOpXclass) {
      if (length - at < 3) return false;
      step = link_at(code + at + 1);
      if (step < 3) return false;
    }
    if (step > length - at) return false;
    if (op == kOpMark || op == kOpPruneArg || op == kOpSkipArg || op == kOpThenArg) {
      if (length - at < 2) return false;
      step += code[at + 1];
    } else if (op >= kOpTypeStar && op <= kOpTypePosUpto) {
      const bool counted = op == kOpTypeUpto || op == kOpTypeMinUpto || op == kOpTypeExact || op == kOpTypePosUpto;
      const unsigned char type = code[at + (counted ? 3 : 1)];
      if (type < kOpNotDigit || type > kOpExtUni) return false;  // a repeated type is one of the types
      if (type == kOpProp || type == kOpNotProp) step += 2;
    } else if (utf && op >= kOpChar && op <= kOpLastCharOp) {
      step += utf8_extra(code[at + step - 1]);
    }
    if (step > length - at) return false;
    // Duplicate-name references index the name table: the interpreter reads the entries they name.
    if (op == kOpDnRef || op == kOpDnRefI || op == kOpDnCref || op == kOpDnRref) {
      const std::size_t first = link_at(code + at + 1), count = link_at(code + at + 3);
      if (count == 0 || first + count > static_cast<std::size_t>(names)) return false;
    }
    // Group numbers name groups of the pattern (the compiler refuses any other).
    std::size_t number = 0;
    bool numbered = true;
    if (op == kOpRef || op == kOpRefI || op == kOpCref || op == kOpRref || op == kOpClose) {
      number = link_at(code + at + 1);
    } else if (op == kOpCbra || op == kOpCbraPos || op == kOpScbra || op == kOpScbraPos) {
      number = link_at(code + at + 3);
    } else {
      numbered = false;
    }
    if (numbered && !(op == kOpRref && number == 0xFFFF) &&
        (number > static_cast<std::size_t>(captures) || (number == 0 && op != kOpRref)))
      return false;
    // The zero-repeat prefixes stand before a group, which the interpreter and the study enter.
    if ((op >= kOpBraZero && op <= kOpBraPosZero) || op == kOpSkipZero) {
      if (length - at < 2 || !opens_group(code[at + 1])) return false;
    }
    // A condition is a reference test, a definition, an assertion or a callout before one.
    if (op == kOpCond || op == kOpScond) {
      const unsigned char c = code[at + 3];
      if (!((c >= kOpCref && c <= kOpDef) || (c >= kOpAssert && c <= kOpAssertBackNot) || c == kOpCallout))
        return false;
    }
    at += step;
  }
  // The end of the code is the one that the frame found, right after the outer group's close.
  if (at != end) return false;
  const auto is_start = [&](std::size_t pos) { return pos < length && ((starts[pos / 64] >> (pos % 64)) & 1) != 0; };
  for (std::size_t pos = 0; pos < length; ++pos) {
    if (!is_start(pos)) continue;
    const unsigned char op = code[pos];
    if (opens_group(op) || op == kOpAlt) {
      const std::size_t to = pos + link_at(code + pos + 1);
      if (to == pos || !is_start(to) || !(code[to] == kOpAlt || closes_group(code[to]))) return false;
    } else if (closes_group(op)) {
      const std::size_t back = link_at(code + pos + 1);
      if (back > pos || !is_start(pos - back) || !opens_group(code[pos - back])) return false;
    } else if (op == kOpRecurse) {
      const std::size_t group = link_at(code + pos + 1);  // from the start of the code
      if (!is_start(group) || !opens_group(code[group])) return false;
    }
  }
  return true;
}

// Whether the walk knows the linked library's code: patterns compiled here, one per family of
// opcodes the walk sizes, must all pass.
bool walk_matches_library() {
  static const char *const kProbes[] = {"a|b", "(?i)x+y{2,3}?[^a]*+\\d{2}(a)\\1(?1)", "(?<n>a)(?(1)b|c)(?=d)(?<!e)",
                                        "(*MARK:m)[[:alpha:]]\\x{100}+\\p{L}*", "(?C1)(?>a)*+"};
  for (const char *probe : kProbes) {
    const char *error = nullptr;
    int offset = 0;
    const int options = probe[1] == '*' ? PCRE_UTF8 | PCRE_UCP : 0;
    pcre *code = pcre_compile(probe, options, &error, &offset, nullptr);
    if (code == nullptr) return false;
    std::size_t size = 0;
    const unsigned char *names = nullptr;
    int count = 0, entry = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(code);
    bool ok = pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) == 0 &&
              pcre_fullinfo(code, nullptr, PCRE_INFO_NAMETABLE, &names) == 0 &&
              pcre_fullinfo(code, nullptr, PCRE_INFO_NAMECOUNT, &count) == 0 &&
              pcre_fullinfo(code, nullptr, PCRE_INFO_NAMEENTRYSIZE, &entry) == 0;
    if (ok) {
      const std::size_t start = static_cast<std::size_t>(names - bytes) + static_cast<std::size_t>(count * entry);
      const std::size_t end = frame_end(bytes, start, size);
      int captures = 0;
      ok = end != 0 && pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &captures) == 0 &&
           walk_code(bytes, start, end, (options & PCRE_UTF8) != 0, count, captures);
    }
    pcre_free(code);
    if (!ok) return false;
  }
  return true;
}


bool walk_known() {
  static const bool known = walk_matches_library();
  return known;
}

}  // namespace

void pcre_prepare_checks() {
  (void)pcre_head_size();
  (void)walk_known();
  (void)pcre_recursion_limit();
}

unsigned long pcre_recursion_limit() {
  static const unsigned long limit = [] {
    // The library answers this call with the negative size of its matching frame.
    const int frame = -pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    constexpr unsigned long kStackBudget = 1ul << 20;
    return kStackBudget / static_cast<unsigned long>(frame > 64 ? frame : 1024);
  }();
  return limit;
}

bool pcre_code_sound(const unsigned char *pattern, std::size_t code_start, std::size_t size, bool utf, int names,
                     int captures) {
  const std::size_t end = frame_end(pattern, code_start, size);
  if (end == 0) return false;
  return !walk_known() || walk_code(pattern, code_start, end, utf, names, captures);
}

bool pcre_size_fits(const unsigned char *pattern, std::size_t room) {
  const std::size_t head = pcre_head_size();
  std::size_t size = 0;
  return head != 0 && room >= head &&
         pcre_fullinfo(reinterpret_cast<const pcre *>(pattern), nullptr, PCRE_INFO_SIZE, &size) == 0 && size >= head &&
         size <= room;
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
  unsigned long options = 0;  // PCRE_INFO_OPTIONS writes an unsigned long
  int captures = 0;
  if (code_start >= size || pcre_fullinfo(code, nullptr, PCRE_INFO_OPTIONS, &options) != 0 ||
      pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &captures) != 0 ||
      !pcre_code_sound(pattern, static_cast<std::size_t>(code_start), size, (options & PCRE_UTF8) != 0, name_count,
                       captures))
    return false;
  if (size_out != nullptr) *size_out = size;
  return true;
}
std::size_t pcre_study_size() { return library_sizes().study; }

}  // namespace vrex
