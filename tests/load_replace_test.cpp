// The installed database replaced while other processes load it: a writer rewrites ".rules" in
// place under an exclusive lock on ".vrex-lock" (and replaces ".rulesdump" by rename) while reader
// processes load, check and release in a loop; and a mapped ".rulesdump" replaced by rename while a
// process keeps its mapping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/loader.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using vrex::testing::DataDirOverride;
using vrex::testing::read_file;
using vrex::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kReaders = 4;
constexpr int kRewrites = 12;
constexpr auto kDeadline = std::chrono::seconds(60);

rdb::Rule flow_rule(std::uint64_t id, const std::string &name, const std::string &regex) {
  rdb::Rule r;
  r.rule_id = id;
  r.rule_name = name;
  r.flow_pattern = rdb::compiled(regex);
  return r;
}

rdb::Database with_chain(std::int64_t signature, const std::vector<rdb::Rule> &rules) {
  rdb::Database db;
  db.database_signature = signature;
  rdb::Chain chain;
  chain.chain_key = 1;
  chain.chain_name = "every call";
  chain.check_always = 1;
  for (const rdb::Rule &r : rules) chain.rules.push_back(db.add_rule(r));
  db.chains.push_back(chain);
  return db;
}

// Two databases that answer the flows "e|" and "k|" differently, and differ in size, so that a
// file read half old and half new could not pass for either.
rdb::Database database_a() {
  return with_chain(1111, {flow_rule(100, "rule A e", "e\\|"), flow_rule(101, "rule A k", "k\\|")});
}
rdb::Database database_b() {
  std::vector<rdb::Rule> rules = {flow_rule(200, "rule B e", "e\\|")};
  for (int i = 0; i < 30; ++i) rules.push_back(flow_rule(300 + i, "filler " + std::to_string(i), "z\\|x\\|"));
  return with_chain(2222, rules);
}

// What a loaded database answers: its signature, the rule matching "e|" (identifier and name)
// and the identifier matching "k|".
struct Answer {
  std::int64_t sig = 0;
  std::int32_t e_id = -1;
  char e_name[32] = {};
  std::int32_t k_id = -1;
  bool mapped = false;
};

enum Which { kNeither = -1, kA = 0, kB = 1 };

Which classify(const Answer &a) {
  if (a.sig == 1111 && a.e_id == 100 && std::strcmp(a.e_name, "rule A e") == 0 && a.k_id == 101) return kA;
  if (a.sig == 2222 && a.e_id == 200 && std::strcmp(a.e_name, "rule B e") == 0 && a.k_id == 0) return kB;
  return kNeither;
}

std::int32_t check(const char *flow_text, char *name_out, std::size_t name_cap) {
  char flow[8];
  std::snprintf(flow, sizeof flow, "%s", flow_text);
  check_result r;
  std::memset(&r, 0, sizeof r);
  vrex_check_chain(nullptr, &r, 0, "fopen", flow, std::strlen(flow), 0, 0);
  if (name_out != nullptr) std::snprintf(name_out, name_cap, "%s", r.rule_name != nullptr ? r.rule_name : "");
  return r.chain_id;
}

// One load, two checks, release. Returns the load code.
int load_check_release(Answer *a) {
  const int code = vrex_make_global_copy(nullptr);
  if (code == 0) {
    a->sig = vrex_get_current_db_sig();
    a->mapped = vrex::rules_region_release() == &mmapdumpfile_free;
    vrex_set_cur_php_fname("/srv/www/index.php", nullptr, 1);
    a->e_id = check("e|", a->e_name, sizeof a->e_name);
    a->k_id = check("k|", nullptr, 0);
  }
  vrex_free_queue();
  vrex_free_global_copy();
  return code;
}

struct ReaderStats {
  std::uint64_t loads, as, bs, mapped;
  std::uint64_t codes[6];  // failed loads by code (5: any other code)
  std::uint64_t neither;   // a successful load that answered as neither database
  std::uint64_t stale;     // a load inside a quiet window that did not give that window's database
  char first_problem[160];
};

// Shared between the test and its processes. generation is even while the files are complete
// (generation / 2 even: database A, odd: B) and odd while the writer is replacing them.
struct Shared {
  std::atomic<int> generation;
  std::atomic<int> stop;
  std::atomic<int> seen[kReaders];  // the last quiet generation each reader loaded in full
  ReaderStats stats[kReaders];
};
static_assert(std::atomic<int>::is_always_lock_free);

Which expected_for(int generation) { return (generation / 2) % 2 == 0 ? kA : kB; }

[[noreturn]] void reader(Shared *s, int index) {
  ReaderStats &st = s->stats[index];
  const auto end = Clock::now() + kDeadline;
  while (s->stop.load() == 0 && Clock::now() < end) {
    const int before = s->generation.load();
    Answer a;
    const int code = load_check_release(&a);
    const int after = s->generation.load();
    ++st.loads;
    if (code != 0) {
      ++st.codes[code >= 1 && code <= 4 ? code : 5];
      if (st.first_problem[0] == '\0')
        std::snprintf(st.first_problem, sizeof st.first_problem, "load code %d in generation %d", code, before);
      continue;
    }
    const Which w = classify(a);
    if (w == kA) ++st.as;
    if (w == kB) ++st.bs;
    if (a.mapped) ++st.mapped;
    if (w == kNeither) {
      ++st.neither;
      if (st.first_problem[0] == '\0')
        std::snprintf(st.first_problem, sizeof st.first_problem, "answer sig %lld e %d (%s) k %d",
                      static_cast<long long>(a.sig), a.e_id, a.e_name, a.k_id);
    } else if (before == after && before % 2 == 0) {
      // Loaded while nothing was replaced: exactly that generation's database.
      if (w != expected_for(before)) {
        ++st.stale;
        if (st.first_problem[0] == '\0')
          std::snprintf(st.first_problem, sizeof st.first_problem, "database %c in quiet generation %d",
                        w == kA ? 'A' : 'B', before);
      }
      s->seen[index].store(before);
    }
    // Shared locks of readers that keep overlapping would hold a waiting writer off indefinitely;
    // a pause between loads leaves it gaps, as processes that load once at their start do.
    usleep(1000 + 500 * static_cast<unsigned>(index));
  }
  _exit(0);
}

bool write_all(int fd, const std::string &bytes, std::size_t from, std::size_t to) {
  while (from < to) {
    const ssize_t n = write(fd, bytes.data() + from, to - from);
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

struct Staged {
  std::string rules, twin;  // bytes of the ".rules" file and of its mapped twin
};

// The rules compiler's side: rewrite ".rules" in place, slowly, holding the exclusive lock; put a
// new ".rulesdump" in place by rename. Waits after each replacement until every reader has
// loaded the new database in a quiet window. Exit status 0, or the step that failed.
[[noreturn]] void writer(Shared *s, const std::string &dir, const Staged staged[2], bool with_twin) {
  const auto end = Clock::now() + kDeadline;
  auto wait_for_readers = [&](int generation) {
    for (int r = 0; r < kReaders; ++r)
      while (s->seen[r].load() != generation) {
        if (Clock::now() > end) _exit(10);
        usleep(200);
      }
  };
  const std::string lock_path = dir + "/.vrex-lock", rules = dir + "/.rules", twin = dir + "/.rulesdump";
  wait_for_readers(0);
  for (int i = 1; i <= kRewrites; ++i) {
    const Staged &next = staged[i % 2];
    s->generation.fetch_add(1);
    const int lock = open(lock_path.c_str(), O_RDWR);
    struct flock l;
    std::memset(&l, 0, sizeof l);
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (lock < 0 || fcntl(lock, F_SETLKW, &l) != 0) _exit(2);
    const int fd = open(rules.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) _exit(3);
    // Half of the file, a pause with the file incomplete, then the rest.
    const std::size_t half = next.rules.size() / 2;
    if (!write_all(fd, next.rules, 0, half)) _exit(4);
    usleep(3000);
    if (!write_all(fd, next.rules, half, next.rules.size()) || close(fd) != 0) _exit(4);
    if (with_twin) {
      const std::string incoming = twin + ".incoming";
      std::FILE *f = std::fopen(incoming.c_str(), "wb");
      if (f == nullptr || std::fwrite(next.twin.data(), 1, next.twin.size(), f) != next.twin.size() ||
          std::fclose(f) != 0)
        _exit(5);
      if (std::rename(incoming.c_str(), twin.c_str()) != 0) _exit(6);
    }
    l.l_type = F_UNLCK;
    fcntl(lock, F_SETLK, &l);
    close(lock);
    s->generation.fetch_add(1);
    wait_for_readers(2 * i);
    usleep(1000);
  }
  _exit(0);
}

struct Exit {
  pid_t pid;
  int status;
  bool done;
};

// Waits for every process up to the deadline; those still running then are killed.
std::vector<Exit> wait_all(const std::vector<pid_t> &pids) {
  std::vector<Exit> exits;
  for (pid_t p : pids) exits.push_back({p, 0, false});
  const auto end = Clock::now() + kDeadline + std::chrono::seconds(10);
  std::size_t left = pids.size();
  while (left > 0 && Clock::now() < end) {
    for (Exit &e : exits)
      if (!e.done && waitpid(e.pid, &e.status, WNOHANG) == e.pid) {
        e.done = true;
        --left;
      }
    if (left > 0) usleep(5000);
  }
  for (Exit &e : exits)
    if (!e.done) {
      kill(e.pid, SIGKILL);
      waitpid(e.pid, &e.status, 0);
    }
  return exits;
}

bool exited_cleanly(const Exit &e) { return e.done && WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0; }

std::string describe(const Exit &e) {
  if (!e.done) return "still running at the deadline";
  if (WIFSIGNALED(e.status)) return "killed by signal " + std::to_string(WTERMSIG(e.status));
  return "exit status " + std::to_string(WEXITSTATUS(e.status));
}

TEST(LoadReplace, RewriteUnderTheLockWhileProcessesLoadAndCheck) {
  struct Case {
    const char *name;
    bool with_twin;
  };
  for (const Case c : {Case{"dump file rewritten in place", false}, Case{"and the mapped twin renamed over", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DataDirOverride data(dir.path());
    Staged staged[2];
    const rdb::Database dbs[2] = {database_a(), database_b()};
    for (int i = 0; i < 2; ++i) {
      const std::string stage = dir.file("stage" + std::to_string(i) + ".rules");
      rdb::write_rules(dbs[i], stage, c.with_twin ? rdb::kBothForms : rdb::kDumpFile);
      staged[i].rules = read_file(stage);
      if (c.with_twin) staged[i].twin = read_file(stage + "dump");
    }
    ASSERT_NE(staged[0].rules.size(), staged[1].rules.size());
    rdb::install_database(dbs[0], dir.path().string() + "/",
                          {.versioned = false, .forms = c.with_twin ? rdb::kBothForms : rdb::kDumpFile});

    void *area = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto *s = new (area) Shared();
    for (auto &seen : s->seen) seen.store(-1);

    std::vector<pid_t> readers;
    for (int r = 0; r < kReaders; ++r) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) reader(s, r);
      readers.push_back(pid);
    }
    const pid_t writer_pid = fork();
    ASSERT_GE(writer_pid, 0);
    if (writer_pid == 0) writer(s, dir.path().string(), staged, c.with_twin);

    const Exit w = wait_all({writer_pid})[0];
    s->stop.store(1);
    const std::vector<Exit> exits = wait_all(readers);
    EXPECT_TRUE(exited_cleanly(w)) << "writer: " << describe(w);
    EXPECT_EQ(s->generation.load(), 2 * kRewrites);

    std::uint64_t mapped = 0;
    for (int r = 0; r < kReaders; ++r) {
      SCOPED_TRACE("reader " + std::to_string(r));
      const ReaderStats &st = s->stats[r];
      EXPECT_TRUE(exited_cleanly(exits[r])) << describe(exits[r]);
      EXPECT_EQ(st.first_problem, std::string()) << "first problem of this reader";
      // The writer keeps ".rules" present and complete for every lock holder: no load may fail.
      for (int code = 1; code <= 5; ++code) EXPECT_EQ(st.codes[code], 0u) << "load code " << code;
      EXPECT_EQ(st.neither, 0u);
      EXPECT_EQ(st.stale, 0u);
      EXPECT_EQ(st.as + st.bs, st.loads);
      // Every reader loaded each generation at least once.
      EXPECT_GE(st.as, static_cast<std::uint64_t>(kRewrites / 2 + 1));
      EXPECT_GE(st.bs, static_cast<std::uint64_t>(kRewrites / 2));
      mapped += st.mapped;
    }
    if (c.with_twin)
      EXPECT_GT(mapped, 0u) << "no load used the mapped twin";
    else
      EXPECT_EQ(mapped, 0u);
    munmap(area, sizeof(Shared));
  }
}

// Lines of /proc/<pid>/maps that name path.
std::vector<std::string> mappings_of(pid_t pid, const std::string &path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);)
    if (line.find(path) != std::string::npos) found.push_back(line);
  return found;
}

// Messages between the test and one process: one byte each way.
struct Channel {
  int to_child[2], to_parent[2];
  bool open_pipes() { return pipe(to_child) == 0 && pipe(to_parent) == 0; }
  void tell_child(char c) { (void)!write(to_child[1], &c, 1); }
  void tell_parent(char c) { (void)!write(to_parent[1], &c, 1); }
  char from_parent() {
    char c = 0;
    return read(to_child[0], &c, 1) == 1 ? c : 0;
  }
  char from_child() {
    char c = 0;
    return read(to_parent[0], &c, 1) == 1 ? c : 0;
  }
};

// Child: exits with 0 when a load, check and release give database want, through the mapped twin
// when mapped is set; else with a status naming what differed.
int load_expecting(Which want, bool mapped) {
  Answer a;
  if (load_check_release(&a) != 0) return 20;
  if (classify(a) != want) return 21;
  if (a.mapped != mapped) return 22;
  return 0;
}

TEST(LoadReplace, RenamedMappedDumpKeepsOldMappingsAndServesNewLoads) {
  TempDir dir;
  DataDirOverride data(dir.path());
  const std::string root = dir.path().string() + "/";
  rdb::install_database(database_a(), root, {.versioned = false, .forms = rdb::kBothForms});
  rdb::write_rules(database_b(), dir.file("incoming.rules"), rdb::kBothForms);
  const std::string twin = dir.file(".rulesdump");

  // The holder loads A and keeps it while the files are replaced.
  Channel ch;
  ASSERT_TRUE(ch.open_pipes());
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (vrex_make_global_copy(nullptr) != 0) _exit(30);
    if (vrex::rules_region_release() != &mmapdumpfile_free) _exit(31);
    vrex_set_cur_php_fname("/srv/www/index.php", nullptr, 1);
    ch.tell_parent('L');
    if (ch.from_parent() != 'R') _exit(32);
    // Still the old database, from the old file's pages, with every check.
    for (int i = 0; i < 50; ++i) {
      Answer a;
      a.sig = vrex_get_current_db_sig();
      a.e_id = check("e|", a.e_name, sizeof a.e_name);
      a.k_id = check("k|", nullptr, 0);
      if (classify(a) != kA) _exit(33);
    }
    vrex_free_queue();
    vrex_free_global_copy();
    // Loaded again, it sees the new twin.
    _exit(load_expecting(kB, true) == 0 ? 0 : 34);
  }
  ASSERT_EQ(ch.from_child(), 'L');
  ASSERT_EQ(mappings_of(holder, twin).size(), 1u);

  // Replace: the dump file in place under the exclusive lock, the twin by rename.
  {
    const int lock = open(dir.file(".vrex-lock").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    struct flock l;
    std::memset(&l, 0, sizeof l);
    l.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(lock, F_SETLKW, &l), 0);
    const std::string b_rules = read_file(dir.file("incoming.rules"));
    std::ofstream(dir.file(".rules"), std::ios::binary | std::ios::trunc).write(b_rules.data(), b_rules.size());
    // The twin is made after the dump file, so it is not older.
    fs::rename(dir.file("incoming.rulesdump"), twin);
    ASSERT_EQ(utimensat(AT_FDCWD, twin.c_str(), nullptr, 0), 0);
    close(lock);
  }
  const std::vector<std::string> held = mappings_of(holder, twin);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("(deleted)"), std::string::npos) << held[0];

  // A new process loads the new database through the new twin while the holder keeps the old one.
  const pid_t fresh = fork();
  ASSERT_GE(fresh, 0);
  if (fresh == 0) _exit(load_expecting(kB, true));
  const Exit f = wait_all({fresh})[0];
  EXPECT_TRUE(exited_cleanly(f)) << "new process: " << describe(f);

  ch.tell_child('R');
  const Exit h = wait_all({holder})[0];
  EXPECT_TRUE(exited_cleanly(h)) << "holder: " << describe(h);
}

// A second-generation database whose one function, fopen, matches the flow "e|" with rule id.
std::string pd_database(std::int32_t signature, std::uint32_t id) {
  using namespace vrex::testing;
  PdDatabase db;
  db.signature = signature;
  db.first_confirmed_id = 100;  // hits below it set their own bit
  db.chains = {{0, 1}};
  PdFunction f;
  f.name = "fopen";
  f.letter = 'f';
  f.flags = 0x4;  // scan the flow
  f.flow = PdHsDatabase{{{"e\\|", 1, 0}}};
  f.rules = {{id, 0, 0, 0, "pd rule " + std::to_string(id), {1}}};
  db.functions = {f};
  return build_pd_database(db).bytes;
}

const pd_function *g_record = nullptr;
void catch_record(const char *name, const char *, int, int, const pd_function *record) {
  if (name != nullptr && std::strcmp(name, "fopen") == 0) g_record = record;
}

// Signature and answer to "e|" of the mapped second-generation database (-1: nothing mapped).
std::pair<std::int64_t, std::int32_t> pd_answer() {
  g_record = nullptr;
  if (vrex_pd_database_func_foreach(catch_record) != 1 || g_record == nullptr) return {0, -1};
  check_result r;
  std::memset(&r, 0, sizeof r);
  char flow[] = "e|";
  vrex_pd_database_check(&r, g_record, flow, 2, 0, 0, 0);
  return {vrex_get_current_db_sig(), r.chain_id};
}

TEST(LoadReplace, RenamedSecondGenerationFileKeepsOldMappingsAndServesNewLoads) {
  TempDir dir;
  DataDirOverride data(dir.path());
  const std::string v2 = dir.file(".rules.v2");
  dir.write(".rules.v2", pd_database(-1, 5001));
  dir.write("incoming.v2", pd_database(-2, 5002));
  const std::pair<std::int64_t, std::int32_t> old_answer = {-1, 5001}, new_answer = {-2, 5002};

  Channel ch;
  ASSERT_TRUE(ch.open_pipes());
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (vrex_make_global_copy(nullptr) != 0 || vrex_get_database_version() != 1) _exit(40);
    if (pd_answer() != old_answer) _exit(41);
    ch.tell_parent('L');
    if (ch.from_parent() != 'R') _exit(42);
    for (int i = 0; i < 50; ++i)
      if (pd_answer() != old_answer) _exit(43);
    vrex_free_global_copy();
    if (vrex_make_global_copy(nullptr) != 0 || pd_answer() != new_answer) _exit(44);
    vrex_free_global_copy();
    _exit(0);
  }
  ASSERT_EQ(ch.from_child(), 'L');
  ASSERT_EQ(mappings_of(holder, v2).size(), 1u);
  fs::rename(dir.file("incoming.v2"), v2);
  const std::vector<std::string> held = mappings_of(holder, v2);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("(deleted)"), std::string::npos) << held[0];

  const pid_t fresh = fork();
  ASSERT_GE(fresh, 0);
  if (fresh == 0) {
    const bool ok = vrex_make_global_copy(nullptr) == 0 && pd_answer() == new_answer;
    vrex_free_global_copy();
    _exit(ok ? 0 : 45);
  }
  const Exit f = wait_all({fresh})[0];
  EXPECT_TRUE(exited_cleanly(f)) << "new process: " << describe(f);
  ch.tell_child('R');
  const Exit h = wait_all({holder})[0];
  EXPECT_TRUE(exited_cleanly(h)) << "holder: " << describe(h);
}

}  // namespace
