// Dump files and mapped dumps: formats, relocation, and survival of damaged or arbitrary files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "shared-storage/dumper.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace {

using vrex::kDumpScrambleKey;
using vrex::testing::read_file;
using vrex::testing::TempDir;
using Bytes = std::vector<unsigned char>;

// Widening to 64 bits lets the tests subtract two addresses to get an offset and compare it
// directly with the u64 fields of the files.
std::uint64_t addr(const void *p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Node record of the test model: next (8), value (4), name (8); stored unaligned.
constexpr std::uint64_t kNodeNext = 0, kNodeValue = 8, kNodeName = 12, kNodeSize = 20;

// Builds a linked list of `nodes` named nodes in a fresh region at area (newest first, slot 0 = the
// head, slot 1 left NULL). Returns the offsets of every non-NULL pointer field it holds.
std::set<std::uint64_t> build_model(unsigned char *area, std::uint64_t size, int nodes) {
  // Collects the offsets the dump writer is expected to record. The oldest node's next is NULL, so
  // it is left out: three nodes give two next fields, three names, slot 0 and the two header
  // fields, eight in all.
  std::set<std::uint64_t> fields;
  EXPECT_EQ(brp_malloc_init2(area, size), 0);
  EXPECT_EQ(brp_make_pointers_table(area, 2), 0);
  unsigned char *prev = nullptr;
  for (int i = 0; i < nodes; ++i) {
    auto *node = static_cast<unsigned char *>(brp_malloc(area, kNodeSize));
    char *name = brp_strdup(area, ("node" + std::to_string(i)).c_str());
    EXPECT_NE(node, nullptr);
    EXPECT_NE(name, nullptr);
    // EXPECT_ does not stop the function, and ASSERT_ cannot be used in one that returns a value,
    // so this test keeps the stores below from writing through NULL.
    if (node == nullptr || name == nullptr) return fields;
    vrex::store_ptr(node, kNodeNext, prev);
    vrex::store<std::uint32_t>(node, kNodeValue, static_cast<std::uint32_t>(100 + i));
    vrex::store_ptr(node, kNodeName, name);
    if (prev != nullptr) fields.insert(addr(node) - addr(area) + kNodeNext);
    fields.insert(addr(node) - addr(area) + kNodeName);
    prev = node;
  }
  // Slot 0 is listed as a pointer field below whatever prev is, so callers must ask for at least
  // one node. With none, the head would be NULL and the expected set wrong.
  brp_set_pointer_to_number(area, 0, prev);
  const std::uint64_t table = vrex::load_u64(area, BRP_OFF_POINTERS_TABLE);
  fields.insert(table - addr(area));  // slot 0
  fields.insert(BRP_OFF_NEXT_ELEM);
  fields.insert(BRP_OFF_POINTERS_TABLE);
  return fields;
}

// Walks the model of build_model in a region at any address; every pointer must lie inside
// [region, region + size). Returns the names, newest first.
std::vector<std::string> walk_model(const void *region, std::uint64_t size) {
  // The caller must pass the region's true size, since both bounds for the pointer checks come
  // from it.
  std::vector<std::string> names;
  const std::uint64_t lo = addr(region), hi = lo + size;
  EXPECT_EQ(brp_get_pointer_with_number(region, 1), nullptr);
  // The limit of 100 names ends the walk if a badly relocated next pointer closes the list into a
  // loop.
  for (auto *node = static_cast<const unsigned char *>(brp_get_pointer_with_number(region, 0));
       node != nullptr && names.size() < 100; node = vrex::load_ptr<const unsigned char>(node, kNodeNext)) {
    EXPECT_GE(addr(node), lo);
    EXPECT_LT(addr(node) + kNodeSize, hi);
    const char *name = vrex::load_ptr<const char>(node, kNodeName);
    EXPECT_GE(addr(name), lo);
    EXPECT_LT(addr(name), hi);
    // The expectations above record a failure but let the loop go on. Testing the same bounds
    // again leaves it before the name is read as a string or the next link is followed.
    if (addr(node) < lo || addr(node) + kNodeSize >= hi || addr(name) < lo || addr(name) >= hi) break;
    names.push_back(name);
  }
  return names;
}

// Each new node is linked in front of the previous one, so the walk meets them in reverse: three
// nodes give node2, node1, node0.
std::vector<std::string> expected_names(int nodes) {
  std::vector<std::string> out;
  for (int i = nodes - 1; i >= 0; --i) out.push_back("node" + std::to_string(i));
  return out;
}

// The relocation records of a dump file: field offset -> target offset.
std::map<std::uint64_t, std::uint64_t> records_of(const std::string &file) {
  // The file must hold at least the 21 header bytes, as the count is read from offset 13
  // unchecked. If two records name the same field, the later one wins, as it does when records are
  // applied in file order.
  std::map<std::uint64_t, std::uint64_t> out;
  const std::uint64_t n = vrex::load_u64(file.data(), 13);
  // The second condition stops at the last record that fits in the file, so a count larger than
  // the file can hold does not lead to reads past its end.
  for (std::uint64_t i = 0; i < n && 21 + 16 * (i + 1) <= file.size(); ++i)
    out[vrex::load_u64(file.data(), 21 + 16 * i)] = vrex::load_u64(file.data(), 29 + 16 * i);
  return out;
}

bool mapped_in_process(const std::string &path) {
  // The kernel lists the path of each file-backed mapping here. The search is for a substring, so
  // a longer path containing this one would match too; the fresh temporary directories keep the
  // paths apart.
  return read_file("/proc/self/maps").find(path) != std::string::npos;
}

// A dump file made from the fields given (checksum of plain unless overridden).
struct DumpSpec {
  // Image bytes before scrambling. The size and checksum in the header are both taken from these.
  Bytes plain;
  // Pairs of field offset and target offset, both counted from the start of the image. They are
  // written without any range check, so that a test can craft records pointing outside it.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> relocs;
  int key = kDumpScrambleKey;
};

std::string make_dump(const DumpSpec &d) {
  // The header is packed: 1 byte of magic, 8 of region size, 4 of checksum and 8 of record count
  // make 21. Each record takes 16 more, so with one record the image starts at 37.
  Bytes out(21 + 16 * d.relocs.size());
  vrex::store<std::uint8_t>(out.data(), 0, 28);
  vrex::store<std::uint64_t>(out.data(), 1, d.plain.size());
  // The checksum covers the plain image, not the stored bytes, and not the records either. A
  // reader can therefore check it only after unscrambling.
  vrex::store<std::uint32_t>(out.data(), 9, vrex::dump_checksum(d.plain.data(), d.plain.size()));
  vrex::store<std::uint64_t>(out.data(), 13, d.relocs.size());
  for (std::size_t i = 0; i < d.relocs.size(); ++i) {
    vrex::store<std::uint64_t>(out.data(), 21 + 16 * i, d.relocs[i].first);
    vrex::store<std::uint64_t>(out.data(), 29 + 16 * i, d.relocs[i].second);
  }
  // Scrambling works in place, so it is done on a copy to leave the caller's spec as it was.
  Bytes image = d.plain;
  vrex::dump_scramble(image.data(), image.size(), d.key);
  out.insert(out.end(), image.begin(), image.end());
  return as_string(out);
}

// A 64-byte plain image with a pointer field at offset 8 aimed at offset 40.
Bytes small_plain() {
  Bytes p(64);
  // The product is cut to eight bits: byte 37 is 262 - 256 = 6. As 7 is odd, the 64 values are all
  // different, so a pointer written to the wrong offset or a shifted image shows up in a
  // comparison.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 7 + 3);
  return p;
}

// Overwrites in place and does not grow the string, which must already reach off + 8.
void put_u64(std::string &s, std::size_t off, std::uint64_t v) { vrex::store<std::uint64_t>(s.data(), off, v); }
void put_u32(std::string &s, std::size_t off, std::uint32_t v) { vrex::store<std::uint32_t>(s.data(), off, v); }

// ----- checksum and scrambling -----

TEST(DumpChecksum, KnownValues) {
  // The single byte 0xFF catches a checksum that reads its input as signed char, which the ASCII
  // inputs would not.
  const struct {
    std::string in;
    std::uint32_t crc;
  } cases[] = {{"", 0}, {"abc", 0x2C17398Cu}, {"123456789", 0x89A1897Fu}, {"\xff", 0xB1F740B4u}};
  for (const auto &c : cases) EXPECT_EQ(vrex::dump_checksum(c.in.data(), c.in.size()), c.crc) << c.in;
}

// Extending a checksum over repeated bytes gives what running over those bytes gives.
TEST(DumpChecksum, ExtendingOverRepeatedBytesMatchesTheByteLoop) {
  const std::string prefix = "region head";
  const std::uint32_t head = vrex::dump_checksum(prefix.data(), prefix.size());
  // Count 0 must give head back unchanged. The larger counts have different bit patterns: 255 has
  // its eight low bits set, 4096 a single bit, 65537 two bits far apart. That also exercises a
  // method that works through the bits of count instead of looping.
  for (unsigned char byte : {0x00, 0xA7, 0xFF})
    for (std::uint64_t count : {0ull, 1ull, 2ull, 3ull, 255ull, 4096ull, 65537ull}) {
      const std::string all = prefix + std::string(count, static_cast<char>(byte));
      EXPECT_EQ(vrex::dump_checksum_extend(head, byte, count), vrex::dump_checksum(all.data(), all.size()))
          << "byte " << int(byte) << " count " << count;
    }
}

TEST(DumpScramble, KnownBytesLowKeyByteAndRoundTrip) {
  Bytes b = {1, 2, 3, 4};
  vrex::dump_scramble(b.data(), b.size(), 0x110);  // only the low byte 0x10 counts
  // s0 = 1^K, s1 = 2^K, s2 = 3^s1^s0^K, s3 = 4^s2^s1^K
  EXPECT_EQ(b, (Bytes{0x11, 0x12, 0x10, 0x16}));
  // Undoing needs only stored bytes: the last one gives 0x16 ^ 0x10 ^ 0x12 ^ 0x10 = 4. Each plain
  // byte thus depends on its own stored byte and at most the two before it, and one damaged stored
  // byte changes no more than three plain ones.
  vrex::dump_unscramble(b.data(), b.size(), 0x10);
  EXPECT_EQ(b, (Bytes{1, 2, 3, 4}));

  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes r(1000);
  for (auto &x : r) x = static_cast<unsigned char>(rng());
  Bytes s = r;
  vrex::dump_scramble(s.data(), s.size(), kDumpScrambleKey);
  // Without this check, a scramble that did nothing at all would pass the round trip.
  EXPECT_NE(s, r);
  vrex::dump_unscramble(s.data(), s.size(), kDumpScrambleKey);
  EXPECT_EQ(s, r);
}

// ----- writing and restoring a region -----

// The twin lies `distance` bytes after the region: at multiples of 256 the low bytes of both copies'
// pointers agree and the scan meets each field past its first byte, yet records its true start.
TEST(DumpArea, RecordsEveryPointerFieldAndRestoresAnywhere) {
  constexpr std::uint64_t kSize = 256;
  constexpr int kNodes = 3;
  // The two copies of a pointer differ by exactly this distance. With 4120 the lowest byte already
  // differs; with 256 the second is the first to differ, with 65536 the third, with 2^24 the
  // fourth.
  for (const std::uint64_t distance : {std::uint64_t{4096 + 24}, std::uint64_t{256}, std::uint64_t{65536},
                                       std::uint64_t{1} << 24}) {
    SCOPED_TRACE(distance);
    TempDir dir;
    // One buffer holds both copies, which fixes the distance between them. It must be at least
    // kSize, or they would overlap; at 256 the twin begins right where the region ends.
    Bytes buffer(distance + kSize);
    unsigned char *region = buffer.data(), *twin = buffer.data() + distance;
    const auto fields = build_model(region, kSize, kNodes);
    // Both copies must have the same layout, because the writer finds pointers by comparing them:
    // any other difference between the two would look like a pointer.
    EXPECT_EQ(build_model(twin, kSize, kNodes), fields);
    const Bytes before(region, region + kSize);

    const std::string path = dir.file("model.rules");
    ASSERT_EQ(brp_dump_area(region, twin, path.c_str(), kDumpScrambleKey), 0);
    EXPECT_EQ(Bytes(region, region + kSize), before) << "the writer changed the region";

    const std::string file = read_file(path);
    // Three nodes give eight fields, so the file is 21 + 128 + 256 = 405 bytes long.
    ASSERT_EQ(file.size(), 21 + 16 * fields.size() + kSize);
    EXPECT_EQ(vrex::load_u8(file.data(), 0), 28);
    EXPECT_EQ(vrex::load_u64(file.data(), 1), kSize);
    EXPECT_EQ(vrex::load_u32(file.data(), 9), vrex::dump_checksum(region, kSize));
    const auto recs = records_of(file);
    std::set<std::uint64_t> found;
    for (const auto &[field, target] : recs) {
      found.insert(field);
      // A record holds the target as an offset from the region start, which is what makes the dump
      // independent of the address it was written at.
      EXPECT_EQ(target, vrex::load_u64(region, field) - addr(region)) << "field " << field;
    }
    // Comparing whole sets catches both a pointer the scan missed and plain data it took for a
    // pointer.
    EXPECT_EQ(found, fields);
    Bytes image(file.end() - kSize, file.end());
    vrex::dump_unscramble(image.data(), kSize, kDumpScrambleKey);
    // The image keeps the old absolute addresses in its pointer fields. They are replaced on
    // restore from the records, after the checksum over these same bytes has been compared.
    EXPECT_EQ(image, before);

    auto *restored = static_cast<unsigned char *>(brp_restore_dump(path.c_str(), kDumpScrambleKey));
    ASSERT_NE(restored, nullptr);
    Bytes expect = before;  // the plain image with every pointer field moved to the new address
    // Each pointer keeps its distance from the region start: new value = new base + (old value -
    // old base).
    for (std::uint64_t f : fields)
      vrex::store<std::uint64_t>(expect.data(), f, addr(restored) + vrex::load_u64(region, f) - addr(region));
    EXPECT_EQ(Bytes(restored, restored + kSize), expect);
    EXPECT_EQ(walk_model(restored, kSize), expected_names(kNodes));
    // The allocator carries on in the restored copy: its rover was relocated with the rest.
    EXPECT_NE(brp_malloc(restored, 8), nullptr);
    // The restored region is a heap block that belongs to the caller and is released with free.
    std::free(restored);
  }
}

TEST(DumpArea, KeyIsItsLowByteAndMustMatchOnRestore) {
  const struct {
    int write_key, read_key;
    bool ok;
  } cases[] = {{kDumpScrambleKey, kDumpScrambleKey, true},
               {kDumpScrambleKey + 0x300, kDumpScrambleKey, true},
               {0x11, 0x11, true},
               {kDumpScrambleKey, 0x11, false}};
  for (const auto &c : cases) {
    TempDir dir;
    Bytes a(512), b(512);
    build_model(a.data(), a.size(), 2);
    build_model(b.data(), b.size(), 2);
    const std::string path = dir.file("k.rules");
    ASSERT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), c.write_key), 0);
    // The file does not record its key. A wrong one is noticed only because the image it
    // unscrambles to fails the checksum.
    void *r = brp_restore_dump(path.c_str(), c.read_key);
    EXPECT_EQ(r != nullptr, c.ok) << c.write_key << " / " << c.read_key;
    if (r != nullptr) {
      EXPECT_EQ(walk_model(r, a.size()), expected_names(2));
    }
    // Freeing the NULL of a refused restore does nothing, so both outcomes share this line.
    std::free(r);
  }
}

TEST(DumpArea, UninitialisedRegionWritesNothingAndUncreatableFileFails) {
  TempDir dir;
  Bytes raw(256, 0), twin(256, 0);
  const std::string path = dir.file("none.rules");
  ::testing::internal::CaptureStderr();
  // The result is 0 although no file is made, so a caller cannot take 0 as proof that the dump
  // exists.
  EXPECT_EQ(brp_dump_area(raw.data(), twin.data(), path.c_str(), kDumpScrambleKey), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("brp_get_region_size was used without init of array"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));

  Bytes a(256), b(256);
  build_model(a.data(), a.size(), 1);
  build_model(b.data(), b.size(), 1);
  EXPECT_EQ(brp_dump_area(a.data(), b.data(), dir.file("no/such/dir.rules").c_str(), kDumpScrambleKey), -1);
}

// A region whose checksum comes out as 0 is written but cannot be restored or converted: 0 marks a
// missing checksum. The last four bytes are chosen to make the CRC of the whole image zero.
TEST(DumpArea, RegionWithZeroChecksumIsWrittenButNeverRestored) {
  TempDir dir;
  constexpr std::uint64_t kSize = 128;
  Bytes a(kSize), b(kSize);
  for (Bytes *x : {&a, &b}) {
    ASSERT_EQ(brp_malloc_init2(x->data(), kSize), 0);
    ASSERT_NE(brp_malloc(x->data(), kSize - 67), nullptr);
  }
  // The value is computed from a alone and written to both copies. Their pointers differ, so
  // separate checksums would differ as well and the scan would see the last four bytes as a
  // pointer.
  const std::uint32_t crc = vrex::dump_checksum(a.data(), kSize - 4);
  // This CRC has no final inversion, so running it on over its own value, highest byte first,
  // brings it to zero. The shifts 24, 16, 8 and 0 give that byte order.
  for (Bytes *x : {&a, &b})
    for (int i = 0; i < 4; ++i) (*x)[kSize - 4 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  ASSERT_EQ(vrex::dump_checksum(a.data(), kSize), 0u);

  const std::string path = dir.file("zero.rules");
  ASSERT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), kDumpScrambleKey), 0);
  EXPECT_EQ(vrex::load_u32(read_file(path).data(), 9), 0u);
  EXPECT_EQ(brp_restore_dump(path.c_str(), kDumpScrambleKey), nullptr);
  EXPECT_EQ(brp_create_mmap_dump(path.c_str(), dir.file("zero.rulesdump").c_str()), -1);
}

// ----- damaged dump files: both readers reject them, the converter as well -----

struct DumpCase {
  const char *name;
  // Builds the file when the case is run; each call returns a fresh string.
  std::function<std::string()> make;
  // The result expected from brp_restore_dump and brp_create_mmap_dump alike, so a change in what
  // one of them accepts has to be made in the other too.
  bool ok;
};

std::vector<DumpCase> dump_cases() {
  // 21 + 16 + 64 = 101 bytes with the image at offset 37. The cut lengths and the changed image
  // byte in the table below rely on this layout.
  const auto good = [] { return make_dump({small_plain(), {{8, 40}}}); };
  const auto with = [good](std::function<void(std::string &)> f) {
    // The lambdas are captured by value because the result is stored in the table and called after
    // dump_cases has returned, when references to its locals would dangle.
    return [good, f] {
      std::string s = good();
      f(s);
      return s;
    };
  };
  const auto reloc = [](std::uint64_t field, std::uint64_t target) {
    return [field, target] { return make_dump({small_plain(), {{field, target}}}); };
  };
  const auto image_after_header = [](std::uint64_t count) {
    return [count] {
      // With no records the image directly follows the header. A reader that lets 16 * count wrap
      // to 0 would find a valid image there and accept the file, so the count itself has to be
      // refused.
      std::string s = make_dump({small_plain(), {}});
      put_u64(s, 13, count);
      return s;
    };
  };
  // A field needs eight bytes inside the 64-byte image: 56 + 8 = 64 fits, 57 + 8 = 65 does not.
  // The wrapping offset is 2^64 - 4, where adding 8 gives 4 and would pass a check made on the
  // sum. A target must be below 64, so a pointer just past the end is refused. Seven records would
  // need 21 + 112 = 133 of the 101 bytes.
  return {
      {"well formed", good, true},
      {"no records", [] { return make_dump({small_plain(), {}}); }, true},
      {"empty file", [] { return std::string(); }, false},
      {"magic 27", with([](std::string &s) { s[0] = 27; }), false},
      {"region_size 0", with([](std::string &s) { put_u64(s, 1, 0); }), false},
      {"checksum 0", with([](std::string &s) { put_u32(s, 9, 0); }), false},
      {"checksum off by one", with([](std::string &s) { put_u32(s, 9, vrex::load_u32(s.data(), 9) + 1); }), false},
      {"ends in magic", with([](std::string &s) { s.resize(1); }), false},
      {"ends in region_size", with([](std::string &s) { s.resize(6); }), false},
      {"ends in checksum", with([](std::string &s) { s.resize(11); }), false},
      {"ends in reloc_count", with([](std::string &s) { s.resize(20); }), false},
      {"ends in a record", with([](std::string &s) { s.resize(30); }), false},
      {"ends after the records", with([](std::string &s) { s.resize(37); }), false},
      {"image byte changed", with([](std::string &s) { s[37 + 20] ^= 0x40; }), false},
      {"reloc_count past the file", with([](std::string &s) { put_u64(s, 13, 7); }), false},
      // 16 x N wraps to 0: a seek by it would land on the image that follows the header directly.
      {"reloc_count 2^60", image_after_header(std::uint64_t{1} << 60), false},
      {"reloc_count 2^63", image_after_header(std::uint64_t{1} << 63), false},
      {"reloc_count -1", image_after_header(~std::uint64_t{0}), false},
      {"region_size 2^31", with([](std::string &s) { put_u64(s, 1, std::uint64_t{1} << 31); }), false},
      {"region_size 2^63", with([](std::string &s) { put_u64(s, 1, std::uint64_t{1} << 63); }), false},
      {"field ends at the last byte", reloc(56, 40), true},
      {"field runs one byte past the image", reloc(57, 40), false},
      {"field far past the image", reloc(1u << 20, 40), false},
      {"field offset wraps", reloc(~std::uint64_t{0} - 3, 40), false},
      {"target at the last byte", reloc(8, 63), true},
      {"target just past the image", reloc(8, 64), false},
      {"target far past the image", reloc(8, std::uint64_t{1} << 40), false},
  };
}

// small_plain() with the records of a crafted dump file applied for the region address base.
Bytes relocated_plain(const std::string &file, std::uint64_t base) {
  Bytes expect = small_plain();
  // What stood in the field before plays no part: the record's target alone decides the new value.
  for (const auto &[field, target] : records_of(file)) vrex::store<std::uint64_t>(expect.data(), field, base + target);
  return expect;
}

TEST(RestoreDump, RejectsDamagedFilesAndAppliesGoodRecords) {
  for (const auto &c : dump_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("d.rules", c.make());
    auto *r = static_cast<unsigned char *>(brp_restore_dump(path.c_str(), kDumpScrambleKey));
    EXPECT_EQ(r != nullptr, c.ok);
    if (r != nullptr) {
      EXPECT_EQ(Bytes(r, r + 64), relocated_plain(read_file(path), addr(r)));
    }
    std::free(r);
  }
}

TEST(CreateMmapDump, RejectsDamagedFilesAndRelocatesGoodOnes) {
  for (const auto &c : dump_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string src = dir.write("d.rules", c.make());
    const std::string dst = dir.file("d.rulesdump");
    // The converter takes no key, so it can read just those dumps scrambled with kDumpScrambleKey,
    // the default in DumpSpec.
    EXPECT_EQ(brp_create_mmap_dump(src.c_str(), dst.c_str()), c.ok ? 0 : -1);
    if (!c.ok) continue;
    const std::string mapped = read_file(dst);
    ASSERT_EQ(mapped.size(), 32u + 64u);
    // The converter picks the address at which the file is to be mapped and stores it at offset 8.
    // The region begins after the 32-byte header, so pointers are relocated for that address + 32
    // and hold at no other.
    const std::uint64_t base = vrex::load_u64(mapped.data(), 8) + 32;
    // In a mapped dump the image is stored unscrambled, ready for use once it is mapped.
    EXPECT_EQ(mapped.substr(32), as_string(relocated_plain(read_file(src), base)));
  }
}

// A short image is read as far as it goes, the missing stored bytes counting as zero: accepted only
// when the checksum still matches.
TEST(RestoreDump, ShortImageIsAcceptedOnlyWhenTheChecksumMatches) {
  Bytes stored(64, 0);
  // The 40 values run from 0x30 to 0x57, none of them zero, so the zero tail is exactly the last
  // 24 bytes.
  for (int i = 0; i < 40; ++i) stored[i] = static_cast<unsigned char>(0x30 + i);
  Bytes plain = stored;  // plain image whose stored form ends in 24 zero bytes
  vrex::dump_unscramble(plain.data(), plain.size(), kDumpScrambleKey);
  std::string full = make_dump({plain, {}});
  // Confirms that scrambling the derived plain image gives back the intended stored form.
  // Otherwise the cut below would drop real data.
  ASSERT_EQ(full.substr(21 + 40), std::string(24, '\0'));
  const std::string cut = full.substr(0, 21 + 40);

  TempDir dir;
  auto *r = static_cast<unsigned char *>(brp_restore_dump(dir.write("short.rules", cut).c_str(), kDumpScrambleKey));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(r, r + 64), plain);
  std::free(r);
  EXPECT_EQ(brp_create_mmap_dump(dir.file("short.rules").c_str(), dir.file("short.rulesdump").c_str()), 0);
  EXPECT_EQ(read_file(dir.file("short.rulesdump")).substr(32), as_string(plain));

  std::string wrong = cut;
  // The image is the same short one as before. Just one bit of the expected checksum differs, so
  // the refusal comes from the checksum and not from the length.
  put_u32(wrong, 9, vrex::load_u32(wrong.data(), 9) ^ 1);
  EXPECT_EQ(brp_restore_dump(dir.write("wrong.rules", wrong).c_str(), kDumpScrambleKey), nullptr);
}

// Every truncation and every single-byte change of a real dump: a change in the header or the image
// is always refused (the CRC catches any burst the unscrambling spreads it into); a changed
// relocation record is either refused or applied inside the image. Nothing is written outside the
// buffers (the sanitizers watch that).
TEST(RestoreDump, SurvivesEveryTruncationAndByteChangeOfARealDump) {
  TempDir dir;
  Bytes a(200), b(200);
  build_model(a.data(), a.size(), 2);
  build_model(b.data(), b.size(), 2);
  const std::string path = dir.file("real.rules");
  ASSERT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), kDumpScrambleKey), 0);
  const std::string good = read_file(path);
  // Two nodes give six records, so the image starts at 21 + 96 = 117 and the whole file is 317
  // bytes long.
  const std::uint64_t image_at = 21 + 16 * vrex::load_u64(good.data(), 13);
  const std::string bad = dir.file("bad.rules"), out = dir.file("bad.rulesdump");

  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // The search starts at the cut, so this is true when the bytes cut off are all zero. Reading
    // them as zero then gives the same image and the checksum still holds.
    const bool tail_zero = good.find_first_not_of('\0', cut) == std::string::npos;
    // The comparison is strict because a file that ends right after its records is refused: at
    // least one image byte must be present.
    const bool ok = cut > image_at && tail_zero;
    dir.write("bad.rules", good.substr(0, cut));
    void *r = brp_restore_dump(bad.c_str(), kDumpScrambleKey);
    EXPECT_EQ(r != nullptr, ok) << "cut at " << cut;
    std::free(r);
    EXPECT_EQ(brp_create_mmap_dump(bad.c_str(), out.c_str()), ok ? 0 : -1) << "cut at " << cut;
  }
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string s = good;
      s[pos] = static_cast<char>(s[pos] ^ flip);
      dir.write("bad.rules", s);
      auto *r = static_cast<unsigned char *>(brp_restore_dump(bad.c_str(), kDumpScrambleKey));
      const int conv = brp_create_mmap_dump(bad.c_str(), out.c_str());
      // Both readers must come to the same verdict on the same bytes, also for changed records,
      // where the test does not know the verdict beforehand.
      EXPECT_EQ(conv, r != nullptr ? 0 : -1) << "byte " << pos;
      // A changed image byte spreads to at most three neighbouring plain bytes, 24 bits, which is
      // within the 32-bit burst a CRC-32 is sure to detect.
      if (pos < 21 || pos >= image_at) {
        EXPECT_EQ(r, nullptr) << "byte " << pos;
      } else if (r != nullptr) {
        // Rounds down to the start of the record that was hit: for pos 40, (40 - 21) / 16 * 16 =
        // 16, so the record starts at 37. The checksum does not cover records, so an altered one
        // that stays in range is applied, and its range is what can be checked.
        const std::uint64_t rec = 21 + (pos - 21) / 16 * 16;
        const std::uint64_t field = vrex::load_u64(s.data(), rec), target = vrex::load_u64(s.data(), rec + 8);
        EXPECT_LE(field + 8, a.size());
        EXPECT_LT(target, a.size());
      }
      std::free(r);
    }
  }
}

// Arbitrary bytes, many behind a plausible header: never accepted, never a crash.
TEST(RestoreDump, ArbitraryBytesAreRefused) {
  TempDir dir;
  std::mt19937 rng(20240611);
  const std::string path = dir.file("random.rules"), out = dir.file("random.rulesdump");
  for (int round = 0; round < 400; ++round) {
    std::string s(rng() % 300, '\0');
    for (auto &ch : s) ch = static_cast<char>(rng());
    // Half the rounds get the right magic, a region size of 1 to 300, a nonzero checksum and a
    // small count. Purely random headers would nearly all fail at the first byte and leave the
    // later checks untried.
    if (round % 2 == 1 && s.size() >= 21) {
      s[0] = 28;
      put_u64(s, 1, 1 + rng() % 300);
      put_u32(s, 9, 1 + rng() % 1000);
      put_u64(s, 13, rng() % 20);
    }
    dir.write("random.rules", s);
    void *r = brp_restore_dump(path.c_str(), kDumpScrambleKey);
    EXPECT_EQ(r, nullptr) << "round " << round;
    std::free(r);
    EXPECT_EQ(brp_create_mmap_dump(path.c_str(), out.c_str()), -1) << "round " << round;
  }
  // A file that cannot be opened gives NULL, just like a damaged one.
  EXPECT_EQ(brp_restore_dump(dir.file("missing.rules").c_str(), kDumpScrambleKey), nullptr);
}

// ----- the converter and the mapped dump -----

TEST(MappedDump, ConvertedDumpMapsBackWithValidPointersAndStaysPrivate) {
  TempDir dir;
  constexpr std::uint64_t kSize = 1000;
  Bytes a(kSize), b(kSize);
  build_model(a.data(), kSize, 5);
  build_model(b.data(), kSize, 5);
  const std::string rules = dir.file("m.rules"), dump = dir.file("m.rulesdump");
  ASSERT_EQ(brp_dump_area(a.data(), b.data(), rules.c_str(), kDumpScrambleKey), 0);
  // The converter writes in place: an older, longer file is cut to size, its reserved bytes kept.
  dir.write("m.rulesdump", std::string(5000, '\xEE'));
  ASSERT_EQ(brp_create_mmap_dump(rules.c_str(), dump.c_str()), 0);

  const std::string file = read_file(dump);
  ASSERT_EQ(file.size(), 32 + kSize);
  EXPECT_EQ(vrex::load_i32(file.data(), 0), 28);
  // Bytes 4 to 7 are not written by the converter, so they still show the filler of the older
  // file.
  EXPECT_EQ(vrex::load_u32(file.data(), 4), 0xEEEEEEEEu);
  const std::uint64_t want = vrex::load_u64(file.data(), 8);
  EXPECT_NE(want, 0u);
  EXPECT_EQ(vrex::load_u64(file.data(), 16), 32u);
  EXPECT_EQ(vrex::load_u64(file.data(), 24), kSize);

  brp_region_release_fn release = nullptr;
  void *region = brp_restore_mmap_dump(dump.c_str(), &release);
  ASSERT_NE(region, nullptr);
  // The mapping has to land at the recorded address, because the pointers in the file are already
  // relocated for it and are not adjusted again.
  EXPECT_EQ(addr(region), want + 32);
  EXPECT_EQ(release, &mmapdumpfile_free);
  EXPECT_EQ(walk_model(region, kSize), expected_names(5));
  EXPECT_EQ(brp_get_region_size(region), kSize);

  // Writes stay in the process: the file keeps its bytes.
  std::memset(static_cast<unsigned char *>(region) + 100, 0x5A, 200);
  // A shared mapping would have carried the 0x5A bytes into the file and spoilt it for the next
  // process that maps it.
  EXPECT_EQ(read_file(dump), file);

  release(region);
  unsigned char vec[1];
  // mincore fails with ENOMEM when the range is not mapped, so it probes the page without touching
  // it. The address must be page-aligned, which a mapping address is.
  EXPECT_EQ(mincore(reinterpret_cast<void *>(want), 4096, vec), -1) << "still mapped after release";
  EXPECT_EQ(errno, ENOMEM);
  // Releasing NULL must be harmless, as it is with free.
  mmapdumpfile_free(nullptr);
}

TEST(MappedDump, RecordedAddressTakenGivesNullAndLeavesNoMapping) {
  TempDir dir;
  Bytes a(300), b(300);
  build_model(a.data(), a.size(), 2);
  build_model(b.data(), b.size(), 2);
  const std::string rules = dir.file("t.rules"), dump = dir.file("t.rulesdump");
  ASSERT_EQ(brp_dump_area(a.data(), b.data(), rules.c_str(), kDumpScrambleKey), 0);
  ASSERT_EQ(brp_create_mmap_dump(rules.c_str(), dump.c_str()), 0);
  const std::uint64_t want = vrex::load_u64(read_file(dump).data(), 8);

  // One page at the recorded address is enough to be in the way. MAP_FIXED_NOREPLACE fails if
  // something is there already, where MAP_FIXED would silently replace it.
  void *blocker = mmap(reinterpret_cast<void *>(want), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
  // A kernel that does not know the flag treats the address as a mere hint, so the result is
  // compared with the address asked for.
  ASSERT_EQ(addr(blocker), want);
  brp_region_release_fn release = nullptr;
  EXPECT_EQ(brp_restore_mmap_dump(dump.c_str(), &release), nullptr);
  EXPECT_EQ(release, nullptr);
  // A mapping at another address is useless, as its pointers would be wrong, so the refused
  // restore must not leave one behind.
  EXPECT_FALSE(mapped_in_process(dump));
  munmap(blocker, 4096);
}

// Mapped dump headers: only a whole file with header_size 32 at a free recorded address is mapped.
// A file shorter than its header claims would raise SIGBUS at the first touch past its end.
TEST(MappedDump, RestoreRefusesBadHeadersAndShortFiles) {
  // A page-aligned address known to be free right now.
  void *probe = mmap(nullptr, 1 << 16, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  munmap(probe, 1 << 16);
  const std::uint64_t free_at = addr(probe);

  const auto make = [&](std::int32_t magic, std::uint64_t at, std::uint64_t header_size, std::uint64_t data_size,
                        std::size_t file_size) {
    // The buffer has at least 32 bytes so that the header stores fit even for the 31-byte file;
    // the resize below then cuts it to the requested length.
    std::string s(std::max<std::size_t>(file_size, 32), '\x11');
    vrex::store<std::int32_t>(s.data(), 0, magic);
    put_u64(s, 8, at);
    put_u64(s, 16, header_size);
    put_u64(s, 24, data_size);
    s.resize(file_size);
    return s;
  };
  // The good file is 32 + 4000 = 4032 bytes. In the last case data_size is 2^64 - 16, and adding
  // the header wraps to 16, which would look shorter than the file if the sum were not guarded.
  const struct {
    const char *name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"whole file", make(28, free_at, 32, 4000, 4032), true},
      {"longer file", make(28, free_at, 32, 4000, 4100), true},
      {"empty file", "", false},
      {"header of 31 bytes", make(28, free_at, 32, 0, 31), false},
      {"magic 27", make(27, free_at, 32, 4000, 4032), false},
      {"mmap_ptr 0", make(28, 0, 32, 4000, 4032), false},
      {"header_size 33", make(28, free_at, 33, 4000, 4033), false},
      {"header_size 0", make(28, free_at, 0, 4000, 4032), false},
      {"file one byte short", make(28, free_at, 32, 4000, 4031), false},
      {"file pages short", make(28, free_at, 32, 1 << 20, 4032), false},
      {"data_size wraps the length", make(28, free_at, 32, ~std::uint64_t{0} - 15, 4032), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("h.rulesdump", c.bytes);
    brp_region_release_fn release = nullptr;
    void *region = brp_restore_mmap_dump(path.c_str(), &release);
    EXPECT_EQ(region != nullptr, c.ok);
    if (region == nullptr) {
      EXPECT_EQ(release, nullptr);
      EXPECT_FALSE(mapped_in_process(path));
      continue;
    }
    EXPECT_EQ(addr(region), free_at + 32);
    // Index 3999 is the last data byte, at file offset 4031, so this touches the far end of the
    // mapping and finds the filler there.
    EXPECT_EQ(static_cast<unsigned char *>(region)[3999], 0x11);
    // The cases share one recorded address, so the region has to be unmapped here or the next good
    // file would find its place taken.
    release(region);
    EXPECT_FALSE(mapped_in_process(path));
  }
  // The release argument is NULL here, so the failure path must not write through it.
  EXPECT_EQ(brp_restore_mmap_dump("/nonexistent/file.rulesdump", nullptr), nullptr);
}

TEST(MappedDump, RestoreSurvivesArbitraryHeaders) {
  TempDir dir;
  std::mt19937_64 rng(99);
  const std::string path = dir.file("r.rulesdump");
  for (int round = 0; round < 300; ++round) {
    std::string s(rng() % 200, '\0');
    for (auto &ch : s) ch = static_cast<char>(rng());
    if (round % 2 == 1 && s.size() >= 32) {
      vrex::store<std::int32_t>(s.data(), 0, 28);
      // Half of the prepared rounds also get the right header size; the others must be refused
      // because of it.
      if (round % 4 == 1) put_u64(s, 16, 32);
      // Files are at most 199 bytes long, so sizes up to 399 fall on both sides of what the file
      // holds. The recorded address stays random, so a mapping is checked if it happens but not
      // counted on.
      put_u64(s, 24, rng() % 400);
    }
    dir.write("r.rulesdump", s);
    brp_region_release_fn release = nullptr;
    void *region = brp_restore_mmap_dump(path.c_str(), &release);
    if (region != nullptr) {  // only a whole file at its free recorded address maps
      EXPECT_EQ(vrex::load_u64(s.data(), 16), 32u);
      EXPECT_LE(vrex::load_u64(s.data(), 24) + 32, s.size());
      EXPECT_EQ(addr(region), vrex::load_u64(s.data(), 8) + 32);
      release(region);
    }
    EXPECT_FALSE(mapped_in_process(path)) << "round " << round;
  }
}

TEST(CreateMmapDump, ReportsFailedSystemCalls) {
  TempDir dir;
  // The source is a valid dump, so the first two failures below can come only from the
  // destination.
  const std::string rules = dir.write("c.rules", make_dump({small_plain(), {{8, 40}}}));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(rules.c_str(), dir.file("no/such/dir.rulesdump").c_str()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "open(dumpfile, O_CREAT | O_RDWR, 0644): No such file or directory\n");

  // On Linux, opening a FIFO for reading and writing succeeds without a peer, but it cannot be cut
  // to a length. That gets the converter past open and makes ftruncate the call that fails.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(rules.c_str(), fifo.c_str()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ftruncate(): Invalid argument\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(dir.file("missing.rules").c_str(), dir.file("x.rulesdump").c_str()), -1);
  // An unreadable source is reported through the result alone, with nothing printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The source must be read before the destination is opened, since opening creates the file and
  // would leave an empty dump behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.rulesdump")));
}

}  // namespace
