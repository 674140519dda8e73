// The check of stored compiled patterns: every genuine pattern of this library passes, whatever
// its opcodes, and code damaged in ways the interpreter would follow out of the pattern is refused.
#include <gtest/gtest.h>
#include <pcre.h>

#include <string>

#include "util/pcre_util.h"

namespace {

struct Compiled {
  std::string bytes;
  std::size_t code_start = 0;
  bool utf = false;
  int names = 0;
  int captures = 0;
};

Compiled compile(const char *regex, int options) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex, options, &error, &offset, nullptr);
  EXPECT_NE(code, nullptr) << regex << ": " << (error ? error : "");
  Compiled c;
  if (code == nullptr) return c;
  std::size_t size = 0;
  const unsigned char *names = nullptr;
  int count = 0, entry = 0;
  pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size);
  pcre_fullinfo(code, nullptr, PCRE_INFO_NAMETABLE, &names);
  pcre_fullinfo(code, nullptr, PCRE_INFO_NAMECOUNT, &count);
  pcre_fullinfo(code, nullptr, PCRE_INFO_NAMEENTRYSIZE, &entry);
  c.bytes.assign(reinterpret_cast<const char *>(code), size);
  c.code_start = static_cast<std::size_t>(names - reinterpret_cast<const unsigned char *>(code)) +
                 static_cast<std::size_t>(count) * static_cast<std::size_t>(entry);
  c.utf = (options & PCRE_UTF8) != 0;
  c.names = count;
  pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &c.captures);
  pcre_free(code);
  return c;
}

bool sound(const Compiled &c) {
  return vrex::pcre_code_sound(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.code_start,
                               c.bytes.size(), c.utf, c.names, c.captures);
}

struct Case {
  const char *regex;
  int options;
};

// Patterns that between them use every kind of opcode the walk sizes: plain and caseless
// characters and their repeats, classes, extended classes, properties and property repeats,
// references by number and name, recursion, conditions, assertions, callouts, verbs with names,
// possessive and atomic groups, UTF-8 characters of every length.
const Case kCases[] = {
    {"a", 0},
    {"^/srv/(first|second|third)$|^/srv/x$", 0},
    {"e\\|", 0},
    {"(?i)abc*d+?e{2,5}f{3}g?+h*+[a-z]{1,}", 0},
    {"[^/]*\\.php$", 0},
    {"x[^a]{2,4}?y[^b]++z[^c]?", 0},
    {"\\d+\\D*\\s?\\S{2}\\w{1,3}?\\W*+.{5}\\C\\R\\h\\H\\v\\V\\X", 0},
    {"\\Aa\\Gb\\Kc\\bd\\Be\\Z|f\\z", 0},
    {"(?m)^a$", 0},
    {"(a)(?<name>b)\\1\\k<name>(?1)(?&name)(?R)?", 0},
    {"(?<n>a)|(?<n>b)\\k<n>", PCRE_DUPNAMES},
    {"(?(1)a|b)(x)(?(<n>)c|d)(?<n>y)(?(R)e|f)(?(R1)g)(?(DEFINE)(?<z>h))", 0},
    {"(?=a)(?!b)(?<=cd)(?<!e)", 0},
    {"(?>ab|c)(a|b)*+(?:x|y)++(?:z)?+", 0},
    {"(?C1)a(?C)b", 0},
    {"(*MARK:mark)a(*PRUNE:p)b(*SKIP:s)c(*THEN:t)d(*COMMIT)(*FAIL)|(*ACCEPT)|(*PRUNE)(*SKIP)(*THEN)", 0},
    {"(a(*ACCEPT)b)", 0},
    {"(?:a|b)*c(?:d)+?e(?:f){2,3}", 0},
    {"(a)*(b)+(c)?(d){2,3}(e){0}", 0},
    {"\\p{L}+\\P{Nd}*?\\pL{2,3}\\p{Lu}?+[\\p{L}\\d]", PCRE_UTF8 | PCRE_UCP},
    {"\\x{e9}+\\x{20ac}{2}\\x{1f600}*?[^\\x{100}-\\x{200}]\\x{7ff}", PCRE_UTF8},
    {"(?i)\\x{e9}\\x{c9}+[\\x{100}\\x{1ff}]", PCRE_UTF8},
    {"[[:alpha:]][[:^digit:]]+", 0},
    {"a{0,65535}b{65535}", 0},
    {"((((((((((a))))))))))\\10", 0},
    {"(?|(a)|(b))\\1", 0},
    {"", 0},
    {"|", 0},
};

TEST(PcreCodeCheck, EveryGenuinePatternPasses) {
  for (const Case &c : kCases) {
    const Compiled p = compile(c.regex, c.options);
    ASSERT_FALSE(p.bytes.empty()) << c.regex;
    EXPECT_TRUE(sound(p)) << c.regex;
    std::size_t size = 0;
    if (c.options == 0) {
      EXPECT_TRUE(vrex::pcre_pattern_fits(reinterpret_cast<const unsigned char *>(p.bytes.data()), p.bytes.size(), &size))
          << c.regex;
      EXPECT_EQ(size, p.bytes.size());
    }
  }
}

// The damage the interpreter would follow: an end opcode inside the code (the pattern would stop
// matching early and accept), an opcode the library does not have, a link or a recursion target
// moved off an opcode, an extended class or a verb name longer than the code.
TEST(PcreCodeCheck, DamagedCodeIsRefused) {
  struct Damage {
    const char *regex;
    int options;
    std::size_t at;  // offset into the code
    unsigned char value;
  };
  const Damage damages[] = {
      {"^/srv/site/cache/[^/]+\\.php$", 0, 6, 0x00},   // end opcode over the second character's opcode
      {"^/srv/site/cache/[^/]+\\.php$", 0, 4, 0xF0},   // no such opcode
      {"(a|b)c", 0, 2, 0x04},                          // outer group link one short
      {"(a|b)c", 0, 5, 0x08},                          // inner group link off an alternative
      {"(a)(?1)", 0, 11, 0x04},                        // recursion into the middle of a group
      {"[\\x{100}-\\x{200}]", PCRE_UTF8, 5, 0xFF},     // extended class longer than the code
      {"(*MARK:abc)x", 0, 4, 0xF0},                    // verb name longer than the code
      {"\\x{20ac}", PCRE_UTF8, 4, 0xF4},               // a character whose length runs past the end
      {"(?<n>a)|(?<n>b)\\k<n>", PCRE_DUPNAMES, 30, 0x05}, // duplicate-name reference past the name table
      {"(a)(?(1)b)", 0, 16, 0x1d},                      // a condition that tests nothing
      {"\\d*x", 0, 4, 0x1d},                            // a repeated type that is no type
      {"ex", 0, 3, 0x92},                              // a zero-repeat prefix before no group
      {"(a)\\1", 0, 15, 0x02},                          // a reference to a group the pattern lacks
      {"(a)\\1", 0, 7, 0x05},                           // a group numbered past the pattern's groups
  };
  for (const Damage &d : damages) {
    Compiled p = compile(d.regex, d.options);
    ASSERT_TRUE(sound(p)) << d.regex;
    ASSERT_LT(p.code_start + d.at, p.bytes.size()) << d.regex;
    p.bytes[p.code_start + d.at] = static_cast<char>(d.value);
    EXPECT_FALSE(sound(p)) << d.regex << " at " << d.at;
  }
}

// Whatever single byte of the code changes, the check reads only inside the pattern (the
// sanitizers watch) and either refuses it or finds its structure whole.
TEST(PcreCodeCheck, EverySingleByteChangeIsReadSafely) {
  for (const Case &c : kCases) {
    const Compiled good = compile(c.regex, c.options);
    for (std::size_t at = good.code_start; at < good.bytes.size(); ++at)
      for (const unsigned char v : {0x00, 0x01, 0x77, 0x78, 0x83, 0xFF}) {
        Compiled p = good;
        p.bytes[at] = static_cast<char>(v);
        std::string exact = p.bytes;  // a copy of exactly the pattern's size
        (void)vrex::pcre_code_sound(reinterpret_cast<const unsigned char *>(exact.data()), p.code_start,
                                    exact.size(), p.utf, p.names, p.captures);
      }
  }
}

}  // namespace
