// What the benchmark's rule-set generators share: a seedable random sequence that is the same on
// every machine, and a PCRE search of a generated pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrex::bench {

// splitmix64: small, seedable, the same sequence on every machine.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  const T &pick(const std::vector<T> &v) { return v[below(v.size())]; }
  // A word of lo to hi lower-case letters.
  std::string word(std::size_t lo, std::size_t hi) {
    std::string w;
    for (std::size_t i = between(lo, hi); i > 0; --i) w += static_cast<char>('a' + below(26));
    return w;
  }
};

// Whether regex (PCRE) finds a match in subject with the given exec options; throws
// std::logic_error when a generated pattern does not compile.
bool pcre_finds(const std::string &regex, const std::string &subject, int options);

}  // namespace vrex::bench
