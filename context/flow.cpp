#include "context/flow.h"

#include <cctype>
#include <cstring>

// The flow string and its terminator are a contiguous run inside flow_buffer that grows towards the
// start: a new entry takes the two bytes in front of flow_start. When the front is used up the run
// is moved back so that it ends at the region's last byte.
static char flow_buffer[vrex::kFlowRegionSize];
static char *flow_start = nullptr;       // first byte of the flow string; NULL before the first init
static std::uint64_t flow_size = 0;      // string length + 1 (terminator); 0 before the first init
static std::uint64_t flow_entries = 0;   // 0 .. kFlowMaxEntries
static std::uint64_t other_ops = 0;      // anyop calls since the last add
static std::uint64_t repeat_window = 0;

// Slots [0, prepared_count) are valid; prepared_fixed is the mark that dynamic data drop back to.
static char prepared_slots[vrex::kPreparedSlots][vrex::kPreparedSlotSize];
static std::int32_t prepared_count = 0;
static std::int32_t prepared_fixed = 0;

extern "C" {

VREX_API void vrex_queue_buffer_init(uint64_t window) {
  flow_start = flow_buffer + sizeof flow_buffer - 1;
  *flow_start = '\0';
  flow_size = 1;
  flow_entries = 0;
  other_ops = 0;
  repeat_window = window;
}

VREX_API void vrex_queue_buffer_anyop(void) { ++other_ops; }

VREX_API void vrex_queue_buffer_add(int code) {
  // A host that records before it initialises gets the flow it would have with window 0.
  if (flow_start == nullptr) vrex_queue_buffer_init(0);

  const unsigned char c = static_cast<unsigned char>(code);
  if (static_cast<unsigned char>(*flow_start) == c && other_ops < repeat_window) {
    other_ops = 0;
    return;
  }

  if (flow_entries == vrex::kFlowMaxEntries) {
    // Drop the oldest entry: the terminator takes the place of its code.
    flow_size -= 2;
    flow_start[flow_size - 1] = '\0';
  } else {
    ++flow_entries;
  }

  if (flow_start - flow_buffer < 2) {
    char *moved = flow_buffer + sizeof flow_buffer - flow_size;
    std::memmove(moved, flow_start, flow_size);
    flow_start = moved;
  }

  other_ops = 0;
  flow_start -= 2;
  flow_size += 2;
  flow_start[0] = static_cast<char>(c);
  flow_start[1] = '|';
}

VREX_API const char *vrex_queue_buffer_string(void) { return flow_start; }

VREX_API uint64_t vrex_queue_buffer_string_len(void) { return flow_size == 0 ? 0 : flow_size - 1; }

VREX_API void vrex_queue_buffer_uppercase_last(void) {
  if (flow_size == 0) return;
  *flow_start = static_cast<char>(std::toupper(static_cast<unsigned char>(*flow_start)));
}

VREX_API void vrex_clear_prepared_buffer(void) {
  std::memset(prepared_slots, 0, sizeof prepared_slots);
  prepared_count = 0;
  prepared_fixed = 0;
}

// Copies at most the slot size - 1 bytes of text into the next slot while fewer than limit slots
// are filled: 1 added, 0 for a NULL text, -1 when the limit is reached.
static int add_prepared(const char *text, std::int32_t limit) {
  if (text == nullptr) return 0;
  if (prepared_count >= limit) return -1;
  char *slot = prepared_slots[prepared_count];
  const std::size_t n = strnlen(text, vrex::kPreparedSlotSize - 1);
  std::memcpy(slot, text, n);
  std::memset(slot + n, 0, vrex::kPreparedSlotSize - n);
  ++prepared_count;
  return 1;
}

VREX_API int vrex_add_prepared_buffer_req_data(const char *text) {
  return add_prepared(text, vrex::kPreparedRequestSlots);
}

VREX_API void vrex_fix_prepared_buffer(void) { prepared_fixed = prepared_count; }

VREX_API void vrex_restore_buffer_for_dynamic(void) { prepared_count = prepared_fixed; }

VREX_API int vrex_add_prepared_buffer_dyn_data(const char *text) {
  return add_prepared(text, vrex::kPreparedSlots);
}

VREX_API int vrex_is_prepared_buffer_fixed(void) { return prepared_fixed; }

VREX_API int vrex_prepared_buffer_length(void) { return prepared_count; }

VREX_API const char *vrex_prepared_buffer_get(int index) {
  if (index < 0 || index >= prepared_count) return nullptr;
  return prepared_slots[index];
}

}  // extern "C"
