/*
 * Keeps one process-wide table of files and their load outcomes, plus the generation and digest of
 * the last result. Internal callers fill it through the add functions, which update a matching
 * record or append one. The exported functions read the same storage directly, with no lock, so
 * callers must not let a load overlap a read.
 */
#include "db/load_report.h"

#include <cstdio>
#include <cstring>

#include "db/install.h"

namespace vrex::db {
namespace {

constexpr std::size_t kFileCap = 512;
constexpr std::size_t kReasonCap = 128;
constexpr std::size_t kRecordCap = 128;
constexpr std::size_t kPathCap = 4096;

struct Record {
  char file[kFileCap];
  int status;
  char reason[kReasonCap];
};

// Process-wide state of the module; load_report_clear is its reset.
struct ReportState {
  Record records[kRecordCap];
  std::size_t count = 0;
  int generation = 0;
  // Holds 64 hex digits of a SHA-256 and the terminating NUL.
  char digest[65] = "";
};
ReportState g_report;

}  // namespace

void load_report_add(const char *file, int status, const char *reason) {
  if (file == nullptr) return;
  Record *r = nullptr;
  for (std::size_t i = 0; i < g_report.count && r == nullptr; ++i)
    if (std::strncmp(g_report.records[i].file, file, kFileCap - 1) == 0) r = &g_report.records[i];
  if (r == nullptr) {
    if (g_report.count == kRecordCap) return;
    r = &g_report.records[g_report.count++];
    std::snprintf(r->file, sizeof r->file, "%s", file);
  }
  r->status = status;
  std::snprintf(r->reason, sizeof r->reason, "%s", status == VREX_LOAD_FILE_USED || reason == nullptr ? "" : reason);
}

void load_report_add_installed(const char *rel, int status, const char *reason) {
  char path[kPathCap];
  install_path(path, sizeof path, rel);
  load_report_add(path, status, reason);
}

void load_report_clear() {
  // Old records stay in memory; an append rewrites all three fields before they can be read.
  g_report.count = 0;
  load_report_set_result(0, "");
}

void load_report_set_result(int generation, const char *manifest_digest_hex) {
  g_report.generation = generation;
  std::snprintf(g_report.digest, sizeof g_report.digest, "%s", manifest_digest_hex != nullptr ? manifest_digest_hex : "");
}

}  // namespace vrex::db

extern "C" {

VREX_API int vrex_load_report(vrex_load_report_cb cb, void *arg) {
  using vrex::db::g_report;
  // Taken once, so records appended by the callback are not visited; a null callback just gets the
  // count.
  const std::size_t count = g_report.count;
  for (std::size_t i = 0; i < count && cb != nullptr; ++i) {
    const vrex::db::Record &r = g_report.records[i];
    cb(r.file, r.status, r.reason, arg);
  }
  return static_cast<int>(count);
}

VREX_API const char *vrex_install_digest(void) { return vrex::db::g_report.digest; }

VREX_API int vrex_loaded_generation(void) { return vrex::db::g_report.generation; }

}  // extern "C"
