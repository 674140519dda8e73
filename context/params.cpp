// Function-call parameters: caller-owned value lists and the process-wide parameter table.
#include "context/params.h"

#include <vrex/vrex.h>

#include <pcre.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "context/config.h"
#include "shared-storage/map.h"
#include "util/pcre_util.h"
#include "util/strings.h"

namespace vrex {
namespace {

// Label, value and one terminator lie back to back, so a slot read from its first byte is one C
// string such as "PHPFP_A=text", and read past the label is the value alone.
constexpr std::size_t kSlotSize = kParamLabelSize + kParamValueCap + 1;
constexpr int kListValueCap = 1024;

using SlotTable = std::array<std::array<char, kSlotSize>, kParamSlots>;

// Labels "PHPFP_A=" .. "PHPFP_J=" laid at compile time; value areas start zero-filled.
constexpr SlotTable make_param_table() {
  SlotTable t{};
  for (int i = 0; i < kParamSlots; ++i) {
    const char label[] = "PHPFP_?=";
    for (std::size_t j = 0; j < kParamLabelSize; ++j) t[i][j] = label[j];
    // Index 6 is the '?' of the template; slot 2 becomes "PHPFP_C=".
    t[i][6] = static_cast<char>('A' + i);
  }
  return t;
}

SlotTable g_param_table = make_param_table();
// Recorded lengths, which can differ from strlen of the value: they count the NUL bytes after an
// early NUL, and are one short for values over the cap.
std::int32_t g_param_lengths[kParamSlots];
// Slots [0, g_param_count) are live. table_add refuses to go past kParamSlots, so the count never
// exceeds the table.
std::int32_t g_param_count = 0;

char *slot_value(int slot) { return g_param_table[slot].data() + kParamLabelSize; }

bool slot_live(int slot) { return slot >= 0 && slot < g_param_count && slot < kParamSlots; }

}  // namespace

std::int32_t param_count() { return g_param_count; }

// Checks the table range, not the live count: a slot at or past param_count() yields empty text or
// what an earlier call left there. Callers bound their loops with param_count().
const char *param_value(int slot) {
  return slot >= 0 && slot < kParamSlots ? slot_value(slot) : nullptr;
}

std::int32_t param_length(int slot) {
  return slot >= 0 && slot < kParamSlots ? g_param_lengths[slot] : 0;
}

const char *param_raw(int slot) {
  return slot >= 0 && slot < kParamSlots ? g_param_table[slot].data() : nullptr;
}

// Appends a node holding at most limit bytes of text[0, text_len) (a copy cut at an earlier NUL)
// and, when name is not NULL, a whole copy of name.
int value_list_append(value_list *list, const char *text, std::size_t text_len, const char *name,
                      int limit) {
  // Zeroed memory leaves next and name NULL, which ends the list and lets value_list_clear free an
  // unnamed node.
  auto *node = static_cast<value_node *>(std::calloc(1, sizeof(value_node)));
  if (node == nullptr) {
    // The node is linked in last, so a failure leaves the existing nodes and count untouched. The
    // failed mark is not reset by value_list_clear.
    list->failed = 1;
    return -1;
  }
  // A limit of 5000 becomes 1024, while a negative limit stays negative and switches the cut below
  // off.
  const int cap = limit > kListValueCap ? kListValueCap : limit;
  std::size_t n = text_len;
  if (cap >= 0 && n > static_cast<std::size_t>(cap)) n = static_cast<std::size_t>(cap);
  n = strnlen(text, n);
  node->value = static_cast<char *>(std::malloc(n + 1));
  if (node->value == nullptr) {
    std::free(node);
    list->failed = 1;
    return -1;
  }
  std::memcpy(node->value, text, n);
  node->value[n] = '\0';
  node->limit = cap;
  if (name != nullptr) {
    const std::size_t name_len = std::strlen(name);
    node->name = static_cast<char *>(std::malloc(name_len + 1));
    if (node->name == nullptr) {
      std::free(node->value);
      std::free(node);
      list->failed = 1;
      return -1;
    }
    std::memcpy(node->name, name, name_len + 1);
  }
  // An empty list is recognised by its NULL head, so the caller must zero the list before the
  // first append. Indexes start at 1 and follow the tail, matching count.
  if (list->head == nullptr) {
    node->index = 1;
    list->head = node;
    list->tail = node;
    list->count = 1;
  } else {
    node->index = list->tail->index + 1;
    list->tail->next = node;
    list->tail = node;
    list->count += 1;
  }
  return 0;
}

// Frees the nodes but not the list itself, which is the caller's. The reset pointers make a second
// call harmless and let the list be filled again from index 1.
void value_list_clear(value_list *list) {
  if (list == nullptr || list->head == nullptr) return;
  value_node *node = list->head;
  while (node != nullptr) {
    value_node *next = node->next;
    std::free(node->value);
    std::free(node->name);
    std::free(node);
    node = next;
  }
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

int value_list_append_text(value_list *list, const char *value, const char *name, int limit) {
  // A NULL value still adds a node, with empty text, so later values keep their position.
  const char *text = value != nullptr ? value : "";
  // Only as many bytes as the copy can take are ever looked at.
  const std::size_t len = limit >= 0 ? strnlen(text, static_cast<std::size_t>(limit)) : std::strlen(text);
  return value_list_append(list, text, len, name, limit);
}

namespace {

// Returns 0 when stored and -1 when all slots are taken. The text must be readable for length
// bytes or up to an earlier NUL.
int table_add(const char *text, std::uint64_t length) {
  if (g_param_count >= kParamSlots) return -1;
  char *area = slot_value(g_param_count);
  if (length <= kParamValueCap) {
    // Copy up to the terminator after the length bytes; bytes after an earlier NUL become NUL.
    const std::size_t n = strnlen(text, static_cast<std::size_t>(length));
    std::memcpy(area, text, n);
    // With length 5 and text "ab", n is 2 and four bytes (2 to 5) are zeroed, while 5 is recorded.
    // Slots are reused without wiping, so without this the tail of an older value would show. At
    // length kParamValueCap the last NUL lands on the slot's final byte.
    std::memset(area + n, 0, static_cast<std::size_t>(length) - n + 1);
    g_param_lengths[g_param_count] = static_cast<std::int32_t>(length);
  } else {
    // 1024 bytes are kept but 1023 recorded: readers of (value, length) see one byte less than
    // the raw form holds, which stored checks have always relied on.
    const std::size_t n = strnlen(text, kParamValueCap);
    std::memcpy(area, text, n);
    std::memset(area + n, 0, kParamValueCap - n + 1);
    g_param_lengths[g_param_count] = static_cast<std::int32_t>(kParamValueCap - 1);
  }
  g_param_count += 1;
  return 0;
}

}  // namespace
}  // namespace vrex

extern "C" {

VREX_API int vrex_add_func_param_value_add(value_list *list, const char *value, const char *name,
                                           int limit) {
  return vrex::value_list_append_text(list, value, name, limit);
}

// Same as vrex_add_func_param: the third argument is ignored and the node gets no name.
VREX_API int vrex_add_func_param_value(value_list *list, const char *value, const void *unused,
                                       int limit) {
  return vrex::value_list_append_text(list, value, nullptr, limit);
}

VREX_API int vrex_add_func_param(value_list *list, const char *value, int limit) {
  return vrex::value_list_append_text(list, value, nullptr, limit);
}

VREX_API void vrex_free_func_params(value_list *list) { vrex::value_list_clear(list); }

VREX_API void vrex_print_params(const value_list *list, const char *function_name,
                                const char *log_path) {
  if (list == nullptr || log_path == nullptr) return;
  vrex_write_debug_log(log_path, VREX_LOG_LINE_START, "FUNC PARAMS %s:", function_name);
  for (const value_node *node = list->head; node != nullptr; node = node->next)
    vrex_write_debug_log(log_path, VREX_LOG_CONTINUE, "%s,", node->value);
  vrex_write_debug_log(log_path, VREX_LOG_LINE_END, "%s", "");
}

// This and the next two exports all go through table_add, so they fill the same slots in call
// order.
VREX_API int vrex_add_func_param_new(const char *text, uint64_t length) {
  return vrex::table_add(text, length);
}

VREX_API int vrex_add_func_param_value_new(const char *text, uint64_t length) {
  return vrex::table_add(text, length);
}

VREX_API int vrex_add_func_param_value_add_new(const char *text, uint64_t length) {
  return vrex::table_add(text, length);
}

// Resetting the count is enough: table_add rewrites value and length of each slot it takes, and
// the labels stay in place.
VREX_API void vrex_free_func_params_new(void) { vrex::g_param_count = 0; }

// Start with *cursor at 0. With two parameters it goes 0, 1, 2, then -1 with a NULL result, and
// stays there until the caller sets it to 0 again.
VREX_API const char *vrex_get_params_new(int *cursor, int *length) {
  if (!vrex::slot_live(*cursor)) {
    *cursor = -1;
    *length = 0;
    return nullptr;
  }
  const int slot = *cursor;
  *length = vrex::g_param_lengths[slot];
  *cursor = slot + 1;
  return vrex::slot_value(slot);
}

// Unlike vrex_get_params_new, leaves a valid *index unchanged.
VREX_API const char *vrex_get_params_index_new(int *index, int *length) {
  if (!vrex::slot_live(*index)) {
    *index = -1;
    *length = 0;
    return nullptr;
  }
  *length = vrex::g_param_lengths[*index];
  return vrex::slot_value(*index);
}

VREX_API int vrex_get_params_new_numb(void) { return vrex::g_param_count; }

VREX_API const char *vrex_get_params_new_raw(int index) {
  return vrex::slot_live(index) ? vrex::g_param_table[index].data() : nullptr;
}

VREX_API void vrex_print_params_new(const char *function_name, const char *log_path) {
  if (vrex::g_param_count == 0 || log_path == nullptr) return;
  vrex_write_debug_log(log_path, VREX_LOG_LINE_START, "FUNC PARAMS %s:", function_name);
  for (int i = 0; i < vrex::g_param_count && i < vrex::kParamSlots; ++i)
    vrex_write_debug_log(log_path, VREX_LOG_CONTINUE, "%s,", vrex::slot_value(i));
  vrex_write_debug_log(log_path, VREX_LOG_LINE_END, "%s", "");
}

}  // extern "C"
