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

// Process-wide state of the module; vrex_counter_saver_reset is its reset (the switches stay).
struct CounterState {
  std::int32_t enabled = 0;
  std::int32_t active = 0;
  counter_table rule_counters;
  counter_table debug_rule_counters;
  std::uint64_t script_time_total = 0;
  std::uint64_t pd_time_total = 0;
  std::uint64_t packet_stats[4];
  std::uint64_t rule_counters_epoch = 0;
};
CounterState g_counters;

}  // namespace

static bool counting_on() { return g_counters.enabled != 0 && g_counters.active != 0; }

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
  if (!counting_on() || g_counters.rule_counters.item_count >= kCounterSlots || id == 0) return;
  table_record(&g_counters.rule_counters, id, end - start);
}

std::uint64_t counter_epoch() { return g_counters.rule_counters_epoch; }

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
  g_counters.enabled = enabled;
  g_counters.active = active;
}

VREX_API int vrex_counter_saver_is_active(void) { return counting_on() ? 1 : 0; }

VREX_API void vrex_counter_saver_reset(void) {
  if (!counting_on()) return;
  g_counters.script_time_total = 0;
  g_counters.pd_time_total = 0;
  std::memset(&g_counters.rule_counters, 0, sizeof g_counters.rule_counters);
  ++g_counters.rule_counters_epoch;
  std::memset(&g_counters.debug_rule_counters, 0, sizeof g_counters.debug_rule_counters);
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
  return table_add(&g_counters.rule_counters, id, start);
}

VREX_API int vrex_dbgcounter_saver_add_rule(uint32_t id, uint64_t start) {
  return table_add(&g_counters.debug_rule_counters, id, start);
}

VREX_API void vrex_counter_saver_add_pd(uint64_t *var) { add_span(&g_counters.pd_time_total, var); }

VREX_API void vrex_counter_saver_add_script(uint64_t *var) { add_span(&g_counters.script_time_total, var); }

VREX_API uint64_t vrex_counter_saver_global_counter_get(void) { return g_counters.script_time_total; }

VREX_API uint64_t vrex_counter_saver_global_counter_in_pd_get(void) { return g_counters.pd_time_total; }

VREX_API int vrex_counter_saver_get_items(void) { return g_counters.rule_counters.item_count; }

VREX_API int vrex_dbgcounter_saver_get_items(void) { return g_counters.debug_rule_counters.item_count; }

VREX_API const counter_record *vrex_counter_saver_iterate(int *cursor) {
  return table_iterate(&g_counters.rule_counters, cursor);
}

VREX_API const counter_record *vrex_dbgcounter_saver_iterate(int *cursor) {
  return table_iterate(&g_counters.debug_rule_counters, cursor);
}

VREX_API const counter_record *vrex_counter_saver_index(int index) {
  return table_index(&g_counters.rule_counters, index);
}

VREX_API const counter_record *vrex_dbgcounter_saver_index(int index) {
  return table_index(&g_counters.debug_rule_counters, index);
}

VREX_API void vrex_packets_stats_rinit(void) {
  ++g_counters.packet_stats[kRequestStarts];
  g_counters.packet_stats[kPacketsSentRequest] = 0;
}

VREX_API void vrex_packets_stats_new_sent(void) {
  ++g_counters.packet_stats[kPacketsSentRequest];
  ++g_counters.packet_stats[kPacketsSentTotal];
}

VREX_API uint64_t vrex_packets_stats_get_rinit_cnt(void) { return g_counters.packet_stats[kRequestStarts]; }

VREX_API uint64_t vrex_packets_stats_by_id(int index) {
  if (index < 0 || index > kConnectionsTotal) return 0;
  return g_counters.packet_stats[index];
}

VREX_API void vrex_connections_stats_new_conn(void) { ++g_counters.packet_stats[kConnectionsTotal]; }

VREX_API uint64_t vrex_connections_stats_get_total(void) { return g_counters.packet_stats[kConnectionsTotal]; }

}  // extern "C"
