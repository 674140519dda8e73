// Guard for targets whose fuzzed files carry compiled code of the two libraries (Hyperscan images,
// PCRE compiled patterns). Both libraries run such code in place and trust it: a damaged image or
// pattern makes them read wherever their own internal offsets say, whatever the engine checked
// around it. While the guard is on, only genuine code reaches them: code that is byte for byte one
// of the images or patterns the test builder made for the seeds. Other code that carries the
// library's head is refused the way the library refuses a bad magic number; code without that head
// is passed on, since the library rejects it before reading further.
//
// The guard interposes the library entry points that read code (hs_alloc_scratch, hs_scan,
// pcre_exec, pcre_fullinfo) and reaches the real ones with dlsym(RTLD_NEXT): both libraries are
// shared objects. Whether on or off, it first reads the head the library will read, in instrumented
// code, so that a head lying past its buffer is reported.
// Include this header in exactly one source file of an executable.
#pragma once

#include <dlfcn.h>
#include <hs/hs_runtime.h>
#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vrex::fuzz {

struct ShieldState {
  bool active = false;
  // A mapped file whose bytes the libraries may read (not covered by the sanitizer): reads that
  // start inside it must end inside it. Unset when the target maps nothing.
  const unsigned char *(*mapped_base)() = nullptr;
  std::uint64_t (*mapped_length)() = nullptr;
  std::vector<std::string> hs_images;
  std::vector<std::string> pcre_patterns;
};

inline ShieldState &shield() {
  static ShieldState *s = new ShieldState;  // kept for the whole run
  return *s;
}

template <typename Fn>
Fn real_symbol(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

inline hs_error_t real_hs_database_size(const hs_database_t *db, std::size_t *size) {
  static const auto fn = real_symbol<hs_error_t (*)(const hs_database_t *, std::size_t *)>("hs_database_size");
  return fn(db, size);
}

// PCRE's compiled form starts with its magic number and its total size (two 32-bit words).
inline constexpr std::uint32_t kPcreMagic = 0x50435245u;

inline std::uint32_t pcre_head_word(const void *code, std::size_t index) {
  std::uint32_t w = 0;
  std::memcpy(&w, static_cast<const unsigned char *>(code) + 4 * index, sizeof w);
  return w;
}

inline void shield_add_hs_image(const void *db) {
  std::size_t size = 0;
  if (real_hs_database_size(static_cast<const hs_database_t *>(db), &size) == HS_SUCCESS)
    shield().hs_images.emplace_back(static_cast<const char *>(db), size);
}

inline void shield_add_pcre_pattern(const void *code) {
  if (pcre_head_word(code, 0) == kPcreMagic)
    shield().pcre_patterns.emplace_back(static_cast<const char *>(code), pcre_head_word(code, 1));
}

inline bool genuine(const std::vector<std::string> &known, const void *code, std::size_t size) {
  for (const std::string &k : known) {
    if (k.size() == size && std::memcmp(k.data(), code, size) == 0) return true;
  }
  return false;
}

// Reads n bytes at p in instrumented code: the libraries are not instrumented, so a read of theirs
// past a buffer would go unseen; reading the same bytes here first makes the sanitizer report it.
// Inside the registered mapped file, which the sanitizer does not watch, the bounds are checked here.
inline void touch(const void *p, std::size_t n) {
  const volatile unsigned char *b = static_cast<const unsigned char *>(p);
  if (shield().mapped_base != nullptr) {
    const unsigned char *base = shield().mapped_base();
    const std::uint64_t length = shield().mapped_length();
    const auto at = reinterpret_cast<std::uintptr_t>(p), lo = reinterpret_cast<std::uintptr_t>(base);
    if (base != nullptr && at >= lo && at - lo < length && n > length - (at - lo)) {
      std::fprintf(stderr, "shield: the library would read %zu bytes at file offset %ju, past the end of the "
                           "mapped file of %ju bytes\n", n, static_cast<std::uintmax_t>(at - lo),
                   static_cast<std::uintmax_t>(length));
      __builtin_trap();
    }
  }
  unsigned char sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<unsigned char>(sum + b[i]);
  (void)sum;
}

// Bytes of a database head that the runtime reads before it refuses or accepts a database.
inline constexpr std::size_t kHsHeadRead = 64;

// True when the runtime may be given db: the guard is off, the head is one the runtime refuses by
// itself, or the image is genuine.
inline bool hs_image_allowed(const hs_database_t *db) {
  if (db == nullptr) return true;
  touch(db, kHsHeadRead);
  if (!shield().active) return true;
  std::size_t size = 0;
  if (real_hs_database_size(db, &size) != HS_SUCCESS) return true;
  return genuine(shield().hs_images, db, size);
}

inline int real_pcre_fullinfo(const pcre *code, const pcre_extra *extra, int what, void *where) {
  static const auto fn = real_symbol<int (*)(const pcre *, const pcre_extra *, int, void *)>("pcre_fullinfo");
  return fn(code, extra, what, where);
}

// The library reads the magic number (4 bytes) and, when it is its own, the head up to the mode
// flags (16 bytes) before anything else of a compiled pattern.
inline void touch_pcre_head(const pcre *code) {
  touch(code, 4);
  if (pcre_head_word(code, 0) == kPcreMagic) touch(code, 16);
}

// Running a pattern of the 8-bit mode (flag 0x1) reads its whole head (64 bytes) and its code,
// which the head says takes size bytes in all.
inline constexpr std::uint32_t kPcreMode8 = 0x1;
inline constexpr std::size_t kPcreHeadSize = 64;
inline void touch_pcre_run(const pcre *code) {
  touch_pcre_head(code);
  if (pcre_head_word(code, 0) != kPcreMagic || (pcre_head_word(code, 3) & kPcreMode8) == 0) return;
  const std::size_t size = pcre_head_word(code, 1);
  touch(code, size > kPcreHeadSize ? size : kPcreHeadSize);
}

inline bool pcre_code_allowed(const pcre *code) {
  if (code == nullptr) return true;
  touch_pcre_run(code);
  if (!shield().active || pcre_head_word(code, 0) != kPcreMagic) return true;
  std::size_t size = 0;
  if (real_pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) != 0) return true;
  return genuine(shield().pcre_patterns, code, size);
}

}  // namespace vrex::fuzz

extern "C" {

hs_error_t HS_CDECL hs_alloc_scratch(const hs_database_t *db, hs_scratch_t **scratch) {
  static const auto real =
      vrex::fuzz::real_symbol<hs_error_t (*)(const hs_database_t *, hs_scratch_t **)>("hs_alloc_scratch");
  if (!vrex::fuzz::hs_image_allowed(db)) return HS_INVALID;
  return real(db, scratch);
}

hs_error_t HS_CDECL hs_scan(const hs_database_t *db, const char *data, unsigned int length, unsigned int flags,
                            hs_scratch_t *scratch, match_event_handler on_event, void *context) {
  static const auto real = vrex::fuzz::real_symbol<hs_error_t (*)(
      const hs_database_t *, const char *, unsigned int, unsigned int, hs_scratch_t *, match_event_handler, void *)>(
      "hs_scan");
  if (!vrex::fuzz::hs_image_allowed(db)) return HS_INVALID;
  return real(db, data, length, flags, scratch, on_event, context);
}

int pcre_exec(const pcre *code, const pcre_extra *extra, const char *subject, int length, int start, int options,
              int *ovector, int ovecsize) {
  static const auto real = vrex::fuzz::real_symbol<int (*)(const pcre *, const pcre_extra *, const char *, int, int,
                                                           int, int *, int)>("pcre_exec");
  if (!vrex::fuzz::pcre_code_allowed(code)) return PCRE_ERROR_BADMAGIC;
  return real(code, extra, subject, length, start, options, ovector, ovecsize);
}

int pcre_fullinfo(const pcre *code, const pcre_extra *extra, int what, void *where) {
  if (code != nullptr) vrex::fuzz::touch_pcre_head(code);
  return vrex::fuzz::real_pcre_fullinfo(code, extra, what, where);
}

}  // extern "C"
