// Writes the seed corpus of every fuzz target: vrex_make_seeds OUT_DIR makes OUT_DIR/<target>/
// with a few small, valid (and a few malformed) inputs of the form that target reads.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "fuzz/seeds.h"
#include "shared-storage/dumper.h"
#include "compiler/bundle.h"
#include "compiler/compile_rules.h"
#include "compiler/exclude_list_writer.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "compiler/whitelist_writer.h"

namespace {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using vrex::testing::WhitelistEntry;
using vrex::testing::WhitelistNameForm;

// Makes the directory on demand and replaces a file of the same name, so two seeds of one target
// need different names. A throw here reaches main and ends the run.
void put(const fs::path &dir, const std::string &name, const std::string &bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

// A file that cannot be opened reads as an empty string, not as an error, so a wrong name at a
// caller gives an empty seed.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small region with a pointer table whose slot 0 names a block that points at a second block,
// laid out twice at different addresses and dumped: the smallest dump with relocations.
void write_small_dump(const std::string &path) {
  // Static, so each area keeps one address for the whole run. Both go through the same calls in
  // the same order below. Keep it so: the copies should differ in the pointers stored in them, not
  // in their layout.
  alignas(16) static unsigned char a[256], b[256];
  unsigned char *areas[2] = {a, b};
  for (unsigned char *r : areas) {
    brp_malloc_init2(r, sizeof a);
    brp_make_pointers_table(r, 2);
    auto *first = static_cast<unsigned char *>(brp_malloc(r, 16));
    char *second = brp_strdup(r, "second");
    // Stores the address of the second block, not its text, at the start of the first block. The
    // address differs between the two areas, which is what calls for a relocation. memcpy is used
    // because the block is plain bytes.
    void *p = second;
    std::memcpy(first, &p, sizeof p);
    brp_set_pointer_to_number(r, 0, first);
  }
  if (brp_dump_area(a, b, path.c_str(), vrex::kDumpScrambleKey) != 0)
    throw std::runtime_error("cannot dump " + path);
}

void region_seeds(const fs::path &out) {
  const fs::path dump = out / "dump_restore_fuzz";
  const fs::path mapped = out / "mmap_dump_restore_fuzz";
  fs::create_directories(dump);
  fs::create_directories(mapped);
  // The writers below produce files, not strings, so they work in a scratch directory that is read
  // back and then removed.
  const fs::path scratch = out / ".scratch";
  fs::create_directories(scratch);

  rdb::write_rules(vrex::fuzz::chain_model(), (scratch / "model.rules").string());
  rdb::write_rules(rdb::Database{}, (scratch / "empty.rules").string());
  rdb::write_script_rules_index(vrex::fuzz::chain_script_index(), scratch.string());
  rdb::write_script_rules(vrex::fuzz::chain_script_rules(false), scratch.string(), "s");
  write_small_dump((scratch / "small.rules").string());
  // The loop below reads a "dump" twin of every file. The small dump is made by hand here, so its
  // twin needs this explicit conversion, which must follow the writing of small.rules.
  rdb::convert_to_mapped_dump((scratch / "small.rules").string());

  // Each stem feeds both targets: "model.rules" goes to the plain restore, and its twin
  // "model.rulesdump" to the mapped one. The stems must match the names the writers give, as with
  // "s", which becomes "s.srule".
  for (const char *stem : {"model.rules", "empty.rules", "autorules.slist", "s.srule", "small.rules"}) {
    put(dump, stem, slurp(scratch / stem));
    put(mapped, std::string(stem) + "dump", slurp(scratch / (std::string(stem) + "dump")));
  }
  fs::remove_all(scratch);
}

void whitelist_seeds(const fs::path &out) {
  const fs::path dir = out / "whitelist_fuzz";
  // One list serves several formats, so those seeds differ in layout rather than content. It holds
  // a repeated script name, two empty names, numbers out of order and an entry with no numbers.
  const std::vector<WhitelistEntry> entries = {
      {"/var/www/a.php", {5, 0, 90}}, {"", {7, 3}}, {"/var/www/all.php", {}}, {"", {11}}, {"/var/www/a.php", {1}}};
  put(dir, "v3", vrex::testing::whitelist_file_v3(entries));
  put(dir, "v3-long-name", vrex::testing::whitelist_file_v3({{std::string(4096, 'n'), {1, 2}}}));
  put(dir, "v4", vrex::testing::whitelist_file_v4(entries));
  put(dir, "v4-unpadded", vrex::testing::whitelist_file_v4(entries, WhitelistNameForm::unpadded));
  put(dir, "v4-unterminated", vrex::testing::whitelist_file_v4(entries, WhitelistNameForm::unterminated));
  // A long number list, the multiples of 7 from 7 to 1785, next to an entry with neither name nor
  // numbers.
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 1; i <= 255; ++i) many.push_back(i * 7);
  put(dir, "v4-many", vrex::testing::whitelist_file_v4({{"/m.php", many}, {"", {}}}));
  put(dir, "v5", vrex::testing::whitelist_file_v4(entries, WhitelistNameForm::aligned, 5));
}

void pd_seeds(const fs::path &out) {
  const fs::path dir = out / "pd_database_fuzz";
  // The database names become file names, so they must be unique and usable as such.
  for (const auto &[name, db] : vrex::fuzz::pd_databases()) put(dir, name, vrex::testing::build_pd_database(db).bytes);
}

void exclude_seeds(const fs::path &out) {
  const fs::path dir = out / "exclude_list_fuzz";
  int i = 0;
  for (const std::string &expr : vrex::fuzz::exclude_expressions()) {
    // The leading 'L' tells the target to load the rest as a list file. The check seeds further
    // down must therefore not begin with that letter.
    put(dir, "list-" + std::to_string(i), "L" + vrex::exclude_list::compile(expr));
    ++i;
  }
  // Check inputs: list index byte, then the script name and the parameters, one a line.
  put(dir, "check-tmp", std::string(1, '\0') + "/var/www/site/index.php\n/tmp/x\nrelative/../../tmp/y");
  // The control byte is built as a one-character string. For index 0 this matters: written inside
  // a literal, the NUL would end the text at once.
  put(dir, "check-relative", std::string(1, '\1') + "/var/www/site/a.php\nuploads/shell.php\n\n../cache/z.php");
  // The empty first line gives an empty script name, so the parameters have no script directory to
  // be resolved against. Eleven parameters follow.
  put(dir, "check-no-script", std::string(1, '\2') + "\n/etc/passwd\nx\ny\nz\n1\n2\n3\n4\n5\n6\n7");
  put(dir, "check-dots", std::string(1, '\3') + "noslash\n./a/../b/./../../c");
  // Names at the caps: a script directory near 4096 bytes and parameters past 1024.
  put(dir, "check-long", std::string(1, '\0') + "/" + std::string(4000, 'd') + "/x.php\n" + std::string(1100, 'p') +
                             "\n../" + std::string(1000, 'q') + "\n/tmp/" + std::string(1020, 'r'));
}

void config_seeds(const fs::path &out) {
  const fs::path dir = out / "config_fuzz";
  // Covers a repeated key (a), a value that itself contains "=" (b), a line without "=" and an
  // empty line.
  put(dir, "basic", "a = 1\nb=2=3\nnoequals\n\na=4\n");
  put(dir, "edges", " =x\nk=\n#a=b\n\t key\t=\tvalue with spaces \t\r\n=\n==\n");
  put(dir, "no-newline", "last=line without end");
  // The short line after the long one shows whether reading picks up again at the right place.
  put(dir, "long", "k=" + std::string(30010, 'v') + "\nafter=1\n");
}

void environ_seeds(const fs::path &out) {
  const fs::path dir = out / "environ_fuzz";
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would be cut at the first one when
  // converted to std::string. Beware of an entry that starts with an octal digit: right after \0
  // it would be read as part of the escape.
  put(dir, "basic", "REQUEST_URI=/index.php\0HOME=/root\0HTTP_HOST\0REQUEST_URIX=1\0request_uri=1\0"s);
  put(dir, "all", "HTTP_HOST=h\0SERVER_NAME=s\0SERVER_PORT=80\0REMOTE_ADDR=1.2.3.4\0REQUEST_SCHEME=http\0"
                  "SCRIPT_URI=u\0SCRIPT_NAME=n\0PHPE_SCRIPT_URI=p\0PHPE_DOCUMENT_ROOT=/d\0"
                  "HTTP_REPEATER_HASH=x\0HTTP_TEST_SUITE=t\0SCRIPT_FILENAME=/f.php\0DOCUMENT_ROOT=/d\0"
                  "REQUEST_URI=/r\0PHPE_REQUEST_METHOD=GET\0PHPE_REQUEST_URI=/\0PHPE_REQUEST_SCHEME=https\0"
                  "REQUEST_METHOD=POST\0PHPE_SERVER_NAME=n\0QUERY_STRING=a=b\0HTTP_JENKINS_JOB=j\0"s);
  // 13 + 1100 = 1113 bytes, past the 1024 to which a saved entry is cut, and with no NUL behind
  // it.
  put(dir, "long-unterminated", "QUERY_STRING=" + std::string(1100, 'q'));
  put(dir, "empty-entries", "\0\0=\0==\0QUERY_STRING\0"s);
}

void chain_seeds(const fs::path &out) {
  const fs::path dir = out / "chain_check_fuzz";
  // Control bytes (key selector, minimum level, flags), then function, flow, script and parameters.
  auto in = [](int key, int level, int flags, const std::string &text) {
    // The braces make a string of exactly three characters, so control bytes of 0 stay in it.
    return std::string{static_cast<char>(key), static_cast<char>(level), static_cast<char>(flags)} + text;
  };
  put(dir, "eval", in(1, 0, 0, "eval\ne|k|f|\n/var/www/a.php(3) : eval()'d code\nphpinfo();"));
  put(dir, "keyed", in(8, 0, 1, "eval\ne|\n/var/www/b.php\nbase64_decode($x)"));
  put(dir, "mail", in(1, 0, 0, "mail\nm|e|\n/var/www/c.php\n/etc/passwd\nTo: a@b"));
  put(dir, "fopen", in(1, 0, 8, "fopen\nf|k|\n/var/www/cache/a.php\n/tmp/x.php\nr"));
  put(dir, "fopen-target", in(1, 0, 0, "fopen\nf|\n/var/www/site/index.php\nwp-config.php\nw"));
  put(dir, "params", in(1, 0, 2, "include\nk|f|\n/var/www/wl.php\n/etc/passwd\n.htaccess\nconfig.inc"));
  put(dir, "suffix", in(1, 0, 0, "system\ns|e|\n/var/www/admin.php\nrun.sh\n-rf;"));
  put(dir, "admin", in(1, 2, 0, "system\ns|\n/var/www/upload/admin.php\nls;id\n-l"));
  put(dir, "script-rules", in(1, 0, 5, "eval\ne|e|e|\n/var/www/s.php\n"));
  put(dir, "every-script", in(1, 0, 1, "eval\nx|x|\n/var/www/other.php"));
  put(dir, "all-exempt", in(1, 0, 1, "eval\ne|k|\n/var/www/all.php\nx"));
  put(dir, "many-params", in(1, 0, 0, "fopen\nf|\n/srv/a.php\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12"));
  // Names at the caps: a script name past 4095 bytes, parameters past 1024, a long flow.
  std::string long_flow;
  for (int i = 0; i < 600; ++i) long_flow += "f|";
  // The script name is 9 + 4200 + 4 = 4213 bytes. The first parameter is 1109 bytes with its
  // ".htaccess" wholly past byte 1024, and the second is exactly 1024 bytes.
  put(dir, "long", in(1, 0, 8, "fopen\n" + long_flow + "\n/var/www/" + std::string(4200, 's') + ".php\n" +
                                   std::string(1100, 'p') + ".htaccess\n" + std::string(1024, '/')));
}

// The source reader (fuzz/source_reader_fuzz.cpp): a format byte (bit 0 YAML, bit 1 compile too),
// then the sample rule sets and case files, and small texts with comments, anchors and aliases.
void source_seeds(const fs::path &out) {
  const fs::path dir = out / "source_reader_fuzz";
  const fs::path samples = fs::path(VREX_SOURCE_DIR) / "examples" / "rules";
  // Throws when the samples directory is missing, which ends the run through main.
  for (const auto &e : fs::directory_iterator(samples)) {
    const std::string name = e.path().filename().string();
    // The size test comes first because size() - 5 would wrap around for shorter names and make
    // compare throw.
    const bool yaml = name.size() > 5 && name.compare(name.size() - 5, 5, ".yaml") == 0;
    const bool json = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
    if (!yaml && !json) continue;
    const bool cases = name.find(".cases.") != std::string::npos;
    // Rule sets are also compiled, case files are not: a YAML rule set gets 3, a JSON one 2, a
    // YAML case file 1 and a JSON case file 0.
    put(dir, name, std::string(1, static_cast<char>((yaml ? 1 : 0) | (cases ? 0 : 2))) + slurp(e.path()));
  }
  put(dir, "json-comments", std::string(1, '\2') + "// c\n{\"signature\": 7, /* x */ \"rules\": []}");
  put(dir, "yaml-anchors", std::string(1, '\1') +
                               "base: &b {function: eval, expect: none}\ncases:\n  - *b\n  - {<<: *b, name: two}\n");
  put(dir, "yaml-nested", std::string(1, '\1') + "cases: [[[{function: eval, params: [a, b], expect: 7}]]]\n");
}

}  // namespace

// The install targets (fuzz/install_fuzz.h): each install mode with no edit, and one edit of each
// operation on the first file the target may edit.
void install_seeds(const fs::path &out) {
  for (const char *target : {"startup_fuzz", "script_rules_fuzz", "compiled_code_fuzz"}) {
    const fs::path dir = out / target;
    // Modes 4 and 5 are left out because bit 2 counts only together with bit 1; they would act
    // like 0 and 1.
    for (const char mode : {0, 1, 2, 3, 6, 7}) put(dir, "mode" + std::to_string(mode), std::string(1, mode));
    for (char op = 0; op < 5; ++op) {
      // Mode 0, then one record: selector 0, the operation, offset 40 + 0 * 256, length 4 and four
      // bytes. Operations 2 and 3 do not consume those bytes, but four are too few for another
      // record header of five, so the edits end there.
      std::string edit = {0, 0, op, 40, 0, 4, 'a', 'b', 'c', 'd'};
      put(dir, "op" + std::to_string(op), edit);
    }
  }
}

// The bundle reader: a whole (unsigned) bundle of a compiled sample-shaped set, written through a
// data directory of the seed maker's own, and a one-file bundle.
void bundle_seeds(const fs::path &out) {
  const fs::path dir = out / "bundle_fuzz";
  const vrex::compiler::CompileResult r =
      vrex::compiler::compile_source(vrex::compiler::sample_shaped_source(12), "sample.json");
  if (!r.ok) throw std::runtime_error("the sample-shaped source does not compile");
  const fs::path data = out / "bundle-seed-data";
  std::string failure = vrex::compiler::install_compiled(r.out, data.string(), {});
  // An empty string means success. The bundle is written from the installed directory, so it is
  // tried only after the install succeeded.
  if (failure.empty()) failure = vrex::compiler::write_bundle((data / ".vrex-current").string(), (out / "b").string());
  if (!failure.empty()) throw std::runtime_error(failure);
  std::ifstream in(out / "b", std::ios::binary);
  put(dir, "sample", std::string(std::istreambuf_iterator<char>(in), {}));
  fs::remove(out / "b");
  fs::remove_all(data);
  // The manifest's length, 122, counts its bytes from "vrex-manifest 1" through "end 1" and the
  // line end: 16 + 12 + 88 + 6. Change it along with that text. The file's single byte is the "a"
  // directly before the last "end 1".
  put(dir, "one-file",
      "vrex-bundle 1\nmanifest 122\nvrex-manifest 1\nsignature 0\nfile 1 "
      "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb rules_whitelist\nend 1\n"
      "signature 0\nfile 1 rules_whitelist\naend 1\n");
}

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  // The first failure stops the run with status 1. Seeds already written stay, and later targets
  // get none.
  try {
    const fs::path out = argv[1];
    region_seeds(out);
    whitelist_seeds(out);
    pd_seeds(out);
    exclude_seeds(out);
    config_seeds(out);
    environ_seeds(out);
    chain_seeds(out);
    install_seeds(out);
    source_seeds(out);
    bundle_seeds(out);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vrex_make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
