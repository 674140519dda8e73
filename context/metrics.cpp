#include "context/metrics.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

using vrex::metrics::kActions;
using vrex::metrics::kCheckBuckets;
using vrex::metrics::kCheckBucketsNs;
using vrex::metrics::kRuleSlots;

// A rule's match counts; key is the rule identifier + 1, 0 while the slot is free. A slot once
// claimed keeps its key for the life of the area.
struct RuleSlot {
  std::uint32_t key;
  std::uint32_t unused;
  std::uint64_t matches[kActions];
};

// The shared area: mapped MAP_SHARED | MAP_ANONYMOUS before the host forks its workers, so every
// process of the host adds into the same counters. Every field is updated with relaxed atomics.
struct SharedArea {
  std::uint64_t last_write_ns;  // CLOCK_MONOTONIC of the last file write (0: none yet)
  std::uint64_t check_ns_sum;
  std::uint64_t check_buckets[kCheckBuckets];  // per bucket, not cumulative
  std::uint64_t other_matches[kActions];
  std::uint64_t loads[2][3];  // [start, reload][ok, failed, refused]
  RuleSlot rules[kRuleSlots];
};

SharedArea *g_area = nullptr;
std::string g_dir;
std::uint64_t g_interval_ns = 15ULL * 1000000000ULL;

std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t load(const std::uint64_t &cell) { return __atomic_load_n(&cell, __ATOMIC_RELAXED); }
void add(std::uint64_t *cell, std::uint64_t n) { __atomic_fetch_add(cell, n, __ATOMIC_RELAXED); }

// The slot of key (claiming a free one on first use), or nullptr when the table is full.
RuleSlot *rule_slot(std::uint32_t key) {
  std::uint32_t at = (key * 2654435761U) % kRuleSlots;
  for (int probes = 0; probes < kRuleSlots; ++probes, at = (at + 1) % kRuleSlots) {
    RuleSlot *slot = &g_area->rules[at];
    std::uint32_t seen = __atomic_load_n(&slot->key, __ATOMIC_RELAXED);
    if (seen == 0 && __atomic_compare_exchange_n(&slot->key, &seen, key, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return slot;
    if (seen == key) return slot;  // also when another process claimed it for key just now
  }
  return nullptr;
}

void header(std::string *out, const std::string &name, const char *type, const char *help) {
  *out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// One sample line: the metric with its labels ("" or "{...}") and its value.
void sample(std::string *out, const std::string &metric, const std::string &value) {
  *out += metric + " " + value + "\n";
}
void sample(std::string *out, const std::string &metric, std::uint64_t value) {
  sample(out, metric, std::to_string(value));
}

// Seconds from nanoseconds, as a decimal with nine places.
std::string seconds(std::uint64_t ns) {
  std::string fraction = std::to_string(ns % 1000000000ULL);
  return std::to_string(ns / 1000000000ULL) + "." + std::string(9 - fraction.size(), '0') + fraction;
}

// The histogram's bound as Prometheus writes floats ("1e-06", "2.5e-06", ...).
std::string bound(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(ns) / 1e9);
  return text;
}

bool write_all(int fd, const std::string &text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the file as a whole: a temporary file in the same folder (a name the textfile collector
// skips, as it does not end in ".prom"), flushed to disk, then renamed over vrex.prom.
int write_file(const char *install_digest) {
  const std::string text = vrex::metrics::render(install_digest);
  const std::string path = g_dir + "/vrex.prom";
  const std::string temporary = g_dir + "/.vrex.prom." + std::to_string(getpid()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = write_all(fd, text) && fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return 1;
  if (ok) error = errno;
  ::unlink(temporary.c_str());
  errno = error;
  return -1;
}

}  // namespace

namespace vrex::metrics {

std::string render(const char *install_digest) {
  std::string out;
  if (g_area == nullptr) return out;
  // The check count is the sum of the buckets as read, so the histogram is consistent in itself.
  std::uint64_t buckets[kCheckBuckets], checks = 0;
  for (int i = 0; i < kCheckBuckets; ++i) checks += buckets[i] = load(g_area->check_buckets[i]);

  header(&out, "vrex_checks_total", "counter", "Hooked calls checked against the rules.");
  sample(&out, "vrex_checks_total", checks);

  header(&out, "vrex_check_seconds", "histogram", "Time of one check of a hooked call.");
  std::uint64_t cumulative = 0;
  for (int i = 0; i + 1 < kCheckBuckets; ++i) {
    cumulative += buckets[i];
    sample(&out, "vrex_check_seconds_bucket{le=\"" + bound(kCheckBucketsNs[i]) + "\"}", cumulative);
  }
  sample(&out, "vrex_check_seconds_bucket{le=\"+Inf\"}", checks);
  sample(&out, "vrex_check_seconds_sum", seconds(load(g_area->check_ns_sum)));
  sample(&out, "vrex_check_seconds_count", checks);

  static const char *const actions[kActions] = {"none", "log", "block"};
  header(&out, "vrex_matches_total", "counter", "Rule matches by rule identifier and the action taken.");
  std::uint32_t keys[kRuleSlots];
  int used = 0;
  for (const RuleSlot &slot : g_area->rules) {
    const std::uint32_t key = __atomic_load_n(&slot.key, __ATOMIC_RELAXED);
    if (key != 0) keys[used++] = key;
  }
  std::sort(keys, keys + used);
  auto matches = [&](const std::string &rule, const std::uint64_t *counts) {
    for (int a = 0; a < kActions; ++a) {
      if (const std::uint64_t n = load(counts[a]); n != 0)
        sample(&out, "vrex_matches_total{rule=\"" + rule + "\",action=\"" + actions[a] + "\"}", n);
    }
  };
  for (int k = 0; k < used; ++k) matches(std::to_string(keys[k] - 1), rule_slot(keys[k])->matches);
  matches("other", g_area->other_matches);

  static const char *const kinds[2] = {"start", "reload"};
  static const char *const outcomes[3] = {"ok", "failed", "refused"};
  header(&out, "vrex_loads_total", "counter",
         "Rules database loads at start-up and between requests, by outcome (refused: the new install "
         "did not load and the one in use was kept).");
  for (int k = 0; k < 2; ++k) {
    for (int o = 0; o < 3; ++o)
      sample(&out, std::string("vrex_loads_total{kind=\"") + kinds[k] + "\",outcome=\"" + outcomes[o] + "\"}",
             load(g_area->loads[k][o]));
  }

  header(&out, "vrex_install_info", "gauge", "The rules install in use by the process that wrote this file.");
  // The digest is hexadecimal; anything else is left out rather than escaped into a label.
  std::string digest = install_digest != nullptr ? install_digest : "";
  if (!std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    digest.clear();
  sample(&out, "vrex_install_info{digest=\"" + digest + "\"}", std::uint64_t{1});
  return out;
}

}  // namespace vrex::metrics

extern "C" VREX_API int vrex_metrics_open(const char *dir, int interval_seconds) {
  if (dir == nullptr || dir[0] == '\0' || interval_seconds < 1) return EINVAL;
  void *area = mmap(nullptr, sizeof(SharedArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return errno;
  vrex_metrics_close();
  g_area = static_cast<SharedArea *>(area);  // zero-filled by the kernel
  g_dir = dir;
  while (g_dir.size() > 1 && g_dir.back() == '/') g_dir.pop_back();
  g_interval_ns = static_cast<std::uint64_t>(interval_seconds) * 1000000000ULL;
  return 0;
}

extern "C" VREX_API void vrex_metrics_close(void) {
  if (g_area != nullptr) munmap(g_area, sizeof(SharedArea));
  g_area = nullptr;
  g_dir.clear();
}

extern "C" VREX_API int vrex_metrics_enabled(void) { return g_area != nullptr; }

extern "C" VREX_API void vrex_metrics_count_check(uint64_t elapsed_ns) {
  if (g_area == nullptr) return;
  int bucket = 0;
  while (bucket + 1 < kCheckBuckets && elapsed_ns > kCheckBucketsNs[bucket]) ++bucket;
  add(&g_area->check_buckets[bucket], 1);
  add(&g_area->check_ns_sum, elapsed_ns);
}

extern "C" VREX_API void vrex_metrics_count_match(int rule_id, int action) {
  if (g_area == nullptr) return;
  if (action < 0 || action >= kActions) action = 0;
  RuleSlot *slot = rule_id >= 0 ? rule_slot(static_cast<std::uint32_t>(rule_id) + 1) : nullptr;
  add(slot != nullptr ? &slot->matches[action] : &g_area->other_matches[action], 1);
}

extern "C" VREX_API void vrex_metrics_count_load(int reload, int outcome) {
  if (g_area == nullptr || outcome < 0 || outcome > 2) return;
  add(&g_area->loads[reload != 0 ? 1 : 0][outcome], 1);
}

extern "C" VREX_API int vrex_metrics_tick(const char *install_digest) {
  if (g_area == nullptr) return 0;
  const std::uint64_t now = monotonic_ns();
  std::uint64_t last = load(g_area->last_write_ns);
  if (last != 0 && now - last < g_interval_ns) return 0;
  // One process wins the interval; the others see the new time and go on.
  if (!__atomic_compare_exchange_n(&g_area->last_write_ns, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    return 0;
  return write_file(install_digest);
}

extern "C" VREX_API int vrex_metrics_write(const char *install_digest) {
  if (g_area == nullptr) return 0;
  __atomic_store_n(&g_area->last_write_ns, monotonic_ns(), __ATOMIC_RELAXED);
  return write_file(install_digest);
}
