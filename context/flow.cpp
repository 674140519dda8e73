#include "context/flow.h"

#include <cctype>
#include <cstring>

namespace {

// Process-wide state of the module: the flow of the current request and the prepared buffer.
// vrex_queue_buffer_init and vrex_clear_prepared_buffer are its resets.
struct FlowState {
  // The flow string and its terminator are a contiguous run inside buffer that grows towards the
  // start: a new entry takes the two bytes in front of start. When the front is used up the run is
  // moved back so that it ends at the buffer's last byte.
  char buffer[vrex::kFlowRegionSize];
  char *start = nullptr;       // first byte of the flow string; NULL before the first init
  std::uint64_t size = 0;      // string length + 1 (terminator); 0 before the first init
  std::uint64_t entries = 0;   // 0 .. kFlowMaxEntries
  std::uint64_t other_ops = 0; // anyop calls since the last add
  std::uint64_t repeat_window = 0;
};

struct PreparedState {
  // Slots [0, count) are valid; fixed is the mark that dynamic data drop back to.
  char slots[vrex::kPreparedSlots][vrex::kPreparedSlotSize];
  std::int32_t count = 0;
  std::int32_t fixed = 0;
};

FlowState g_flow;
PreparedState g_prepared;

}  // namespace

extern "C" {

VREX_API void vrex_queue_buffer_init(uint64_t window) {
  g_flow.start = g_flow.buffer + sizeof g_flow.buffer - 1;
  *g_flow.start = '\0';
  g_flow.size = 1;
  g_flow.entries = 0;
  g_flow.other_ops = 0;
  g_flow.repeat_window = window;
}

VREX_API void vrex_queue_buffer_anyop(void) { ++g_flow.other_ops; }

VREX_API void vrex_queue_buffer_add(int code) {
  // A host that records before it initialises gets the flow it would have with window 0.
  if (g_flow.start == nullptr) vrex_queue_buffer_init(0);

  const unsigned char c = static_cast<unsigned char>(code);
  if (static_cast<unsigned char>(*g_flow.start) == c && g_flow.other_ops < g_flow.repeat_window) {
    g_flow.other_ops = 0;
    return;
  }

  if (g_flow.entries == vrex::kFlowMaxEntries) {
    // Drop the oldest entry: the terminator takes the place of its code.
    g_flow.size -= 2;
    g_flow.start[g_flow.size - 1] = '\0';
  } else {
    ++g_flow.entries;
  }

  if (g_flow.start - g_flow.buffer < 2) {
    char *moved = g_flow.buffer + sizeof g_flow.buffer - g_flow.size;
    std::memmove(moved, g_flow.start, g_flow.size);
    g_flow.start = moved;
  }

  g_flow.other_ops = 0;
  g_flow.start -= 2;
  g_flow.size += 2;
  g_flow.start[0] = static_cast<char>(c);
  g_flow.start[1] = '|';
}

VREX_API const char *vrex_queue_buffer_string(void) { return g_flow.start; }

VREX_API uint64_t vrex_queue_buffer_string_len(void) { return g_flow.size == 0 ? 0 : g_flow.size - 1; }

VREX_API void vrex_queue_buffer_uppercase_last(void) {
  if (g_flow.size == 0) return;
  *g_flow.start = static_cast<char>(std::toupper(static_cast<unsigned char>(*g_flow.start)));
}

VREX_API void vrex_clear_prepared_buffer(void) {
  std::memset(g_prepared.slots, 0, sizeof g_prepared.slots);
  g_prepared.count = 0;
  g_prepared.fixed = 0;
}

// Copies at most the slot size - 1 bytes of text into the next slot while fewer than limit slots
// are filled: 1 added, 0 for a NULL text, -1 when the limit is reached.
static int add_prepared(const char *text, std::int32_t limit) {
  if (text == nullptr) return 0;
  if (g_prepared.count >= limit) return -1;
  char *slot = g_prepared.slots[g_prepared.count];
  const std::size_t n = strnlen(text, vrex::kPreparedSlotSize - 1);
  std::memcpy(slot, text, n);
  std::memset(slot + n, 0, vrex::kPreparedSlotSize - n);
  ++g_prepared.count;
  return 1;
}

VREX_API int vrex_add_prepared_buffer_req_data(const char *text) {
  return add_prepared(text, vrex::kPreparedRequestSlots);
}

VREX_API void vrex_fix_prepared_buffer(void) { g_prepared.fixed = g_prepared.count; }

VREX_API void vrex_restore_buffer_for_dynamic(void) { g_prepared.count = g_prepared.fixed; }

VREX_API int vrex_add_prepared_buffer_dyn_data(const char *text) {
  return add_prepared(text, vrex::kPreparedSlots);
}

VREX_API int vrex_is_prepared_buffer_fixed(void) { return g_prepared.fixed; }

VREX_API int vrex_prepared_buffer_length(void) { return g_prepared.count; }

VREX_API const char *vrex_prepared_buffer_get(int index) {
  if (index < 0 || index >= g_prepared.count) return nullptr;
  return g_prepared.slots[index];
}

}  // extern "C"
