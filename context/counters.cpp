#include "context/counters.h"

#include <cstddef>
#include <cstring>
#include <ctime>

// Hosts read id and total_ns of the live slots directly.
static_assert(offsetof(counter_record, id) == 0 && offsetof(counter_record, total_ns) == 8 &&
              sizeof(counter_record) == 16);

namespace {

// Slots are addressed by counter_start_slot; items reference the claimed slots in the order the
// identifiers were first recorded. Every item names a distinct slot with a non-zero id.
struct counter_table {
  counter_record slots[vrex::kCounterSlots];
  counter_record *items[vrex::kCounterSlots];
  std::int32_t item_count;
};

enum packet_stat_index { kPacketsSentRequest = 0, kPacketsSentTotal, kRequestStarts, kConnectionsTotal };

}  // namespace

static std::int32_t counters_enabled = 0;
static std::int32_t counters_active = 0;
static counter_table rule_counters;
static counter_table debug_rule_counters;
static std::uint64_t script_time_total = 0;
static std::uint64_t pd_time_total = 0;
static std::uint64_t packet_stats[4];
static std::uint64_t rule_counters_epoch = 0;

static bool counting_on() { return counters_enabled != 0 && counters_active != 0; }

// Monotonic clock in nanoseconds; false when the clock cannot be read.
static bool read_now(std::uint64_t *now) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
  return true;
}

namespace vrex {

std::uint32_t counter_start_slot(std::uint32_t id) {
  const std::uint32_t f = id ^ ((id >> 16) - 0x5128012DU);
  const std::uint32_t x = f ^ 0xFED3AED7U;
  return ((f ^ 0x000F0750U) + 6U * ((x >> 8) & (x + 0x1FFU) & 0x1FFU)) & 0x3FFU;
}

}  // namespace vrex

// Adds elapsed to id's record, claiming a slot for a new identifier; the table is below its item
// limit and id is not 0.
static void table_record(counter_table *t, std::uint32_t id, std::uint64_t elapsed) {
  std::uint32_t slot = vrex::counter_start_slot(id);
  for (int probes = 0; probes < vrex::kCounterSlots; ++probes) {
    counter_record *rec = &t->slots[slot];
    if (rec->id == id) {
      rec->total_ns += elapsed;
      return;
    }
    if (rec->id == 0) {
      rec->id = id;
      t->items[t->item_count++] = rec;
      rec->total_ns += elapsed;
      return;
    }
    slot = (slot + 1) & (vrex::kCounterSlots - 1);
  }
  // not reached: a table below its item limit has a free slot
}

// 1 when recorded (or counting is off, or id is the empty-slot marker 0), 0 when the table is full.
static int table_add(counter_table *t, std::uint32_t id, std::uint64_t start) {
  if (!counting_on()) return 1;
  if (t->item_count >= vrex::kCounterSlots) return 0;
  if (id == 0) return 1;
  std::uint64_t now = 0;
  table_record(t, id, read_now(&now) ? now - start : 0);
  return 1;
}

namespace vrex {

bool counters_on() { return counting_on(); }

std::uint64_t counter_clock() {
  std::uint64_t now = 0;
  return read_now(&now) ? now : 0;
}

void counter_add_span(std::uint32_t id, std::uint64_t start, std::uint64_t end) {
  if (!counting_on() || rule_counters.item_count >= kCounterSlots || id == 0) return;
  table_record(&rule_counters, id, end - start);
}

std::uint64_t counter_epoch() { return rule_counters_epoch; }

}  // namespace vrex

static const counter_record *table_index(const counter_table *t, int index) {
  if (!counting_on()) return nullptr;
  if (index < 0 || index >= t->item_count) return nullptr;
  return t->items[index];
}

static const counter_record *table_iterate(const counter_table *t, int *cursor) {
  if (!counting_on() || cursor == nullptr) return nullptr;
  const counter_record *rec = table_index(t, *cursor);
  if (rec != nullptr) ++*cursor;
  return rec;
}

// Adds the span since *var to *total and restarts *var at now.
static void add_span(std::uint64_t *total, std::uint64_t *var) {
  if (!counting_on()) return;
  std::uint64_t now = 0;
  if (!read_now(&now)) return;
  *total += now - *var;
  *var = now;
}

extern "C" {

VREX_API void vrex_counter_saver_set_active(int enabled, int active) {
  counters_enabled = enabled;
  counters_active = active;
}

VREX_API int vrex_counter_saver_is_active(void) { return counting_on() ? 1 : 0; }

VREX_API void vrex_counter_saver_reset(void) {
  if (!counting_on()) return;
  script_time_total = 0;
  pd_time_total = 0;
  std::memset(&rule_counters, 0, sizeof rule_counters);
  ++rule_counters_epoch;
  std::memset(&debug_rule_counters, 0, sizeof debug_rule_counters);
}

VREX_API void vrex_counter_saver_savetimer(uint64_t *start) {
  if (!counting_on()) return;
  std::uint64_t now = 0;
  if (read_now(&now)) *start = now;
}

VREX_API uint64_t vrex_counter_saver_savetimer_alltime(uint64_t *var) {
  std::uint64_t now = 0;
  read_now(&now);
  *var = now;
  return now;
}

VREX_API uint64_t vrex_counter_saver_get_differ(uint64_t start) {
  std::uint64_t now = 0;
  if (!read_now(&now) || start > now) return 0;
  return now - start;
}

VREX_API int vrex_counter_saver_add_rule(uint32_t id, uint64_t start) {
  return table_add(&rule_counters, id, start);
}

VREX_API int vrex_dbgcounter_saver_add_rule(uint32_t id, uint64_t start) {
  return table_add(&debug_rule_counters, id, start);
}

VREX_API void vrex_counter_saver_add_pd(uint64_t *var) { add_span(&pd_time_total, var); }

VREX_API void vrex_counter_saver_add_script(uint64_t *var) { add_span(&script_time_total, var); }

VREX_API uint64_t vrex_counter_saver_global_counter_get(void) { return script_time_total; }

VREX_API uint64_t vrex_counter_saver_global_counter_in_pd_get(void) { return pd_time_total; }

VREX_API int vrex_counter_saver_get_items(void) { return rule_counters.item_count; }

VREX_API int vrex_dbgcounter_saver_get_items(void) { return debug_rule_counters.item_count; }

VREX_API const counter_record *vrex_counter_saver_iterate(int *cursor) {
  return table_iterate(&rule_counters, cursor);
}

VREX_API const counter_record *vrex_dbgcounter_saver_iterate(int *cursor) {
  return table_iterate(&debug_rule_counters, cursor);
}

VREX_API const counter_record *vrex_counter_saver_index(int index) {
  return table_index(&rule_counters, index);
}

VREX_API const counter_record *vrex_dbgcounter_saver_index(int index) {
  return table_index(&debug_rule_counters, index);
}

VREX_API void vrex_packets_stats_rinit(void) {
  ++packet_stats[kRequestStarts];
  packet_stats[kPacketsSentRequest] = 0;
}

VREX_API void vrex_packets_stats_new_sent(void) {
  ++packet_stats[kPacketsSentRequest];
  ++packet_stats[kPacketsSentTotal];
}

VREX_API uint64_t vrex_packets_stats_get_rinit_cnt(void) { return packet_stats[kRequestStarts]; }

VREX_API uint64_t vrex_packets_stats_by_id(int index) {
  if (index < 0 || index > kConnectionsTotal) return 0;
  return packet_stats[index];
}

VREX_API void vrex_connections_stats_new_conn(void) { ++packet_stats[kConnectionsTotal]; }

VREX_API uint64_t vrex_connections_stats_get_total(void) { return packet_stats[kConnectionsTotal]; }

}  // extern "C"
