/* Turning a hooked call's arguments into the texts the engine's parameter tests read.
 *
 * Scalars read as PHP converts them to strings. Arrays read as text in one of three forms:
 *   command  (proc_open's command, pcntl_exec's arguments): the elements in order, joined by spaces;
 *   headers  (mail's additional headers): "Name: value" lines joined by CRLF, one line per value of
 *            a header given as a list;
 *   other    the elements in order, joined by spaces, "key=value" for a string key, a nested array
 *            as "[...]" down to HOST_ARRAY_DEPTH levels ("[...]" below), objects as "".
 * Every text is cut at HOST_PARAM_TEXT_CAP bytes, what the engine keeps of a parameter. Objects read
 * as "" except those of an internal file-information class (SplFileInfo and its internal subclasses),
 * whose string form is their path and runs no user code. No user code runs here. */
#include "php_vrex.h"

#include "ext/spl/spl_directory.h"

#define HOST_PARAM_TEXT_CAP 1024
#define HOST_ARRAY_DEPTH 3

/* A fixed buffer that takes text up to its capacity and drops the rest. */
typedef struct host_text {
  char bytes[HOST_PARAM_TEXT_CAP];
  size_t length;
} host_text;

static void host_text_add(host_text *text, const char *bytes, size_t length) {
  const size_t room = sizeof text->bytes - text->length;
  if (length > room) length = room;
  memcpy(text->bytes + text->length, bytes, length);
  text->length += length;
}

static int host_text_full(const host_text *text) { return text->length >= sizeof text->bytes; }

/* Whether the object's string form is safe to take: an internal class whose cast runs no user code. */
static int host_plain_object(const zval *value) {
  const zend_class_entry *ce = Z_OBJCE_P(value);
  return ce->type == ZEND_INTERNAL_CLASS && spl_ce_SplFileInfo != NULL && instanceof_function(ce, spl_ce_SplFileInfo);
}

static void host_text_array(host_text *text, HashTable *array, int depth);

/* Appends a scalar, a plain object or a nested array; other values add nothing. */
static void host_text_value(host_text *text, zval *value, int depth) {
  ZVAL_DEREF(value);
  switch (Z_TYPE_P(value)) {
    case IS_STRING:
      host_text_add(text, Z_STRVAL_P(value), Z_STRLEN_P(value));
      break;
    case IS_TRUE:
      host_text_add(text, "1", 1);
      break;
    case IS_LONG: {
      char digits[MAX_LENGTH_OF_LONG + 1];
      const int n = snprintf(digits, sizeof digits, ZEND_LONG_FMT, Z_LVAL_P(value));
      host_text_add(text, digits, (size_t)n);
      break;
    }
    case IS_DOUBLE: {
      zend_string *s = zval_get_string_func(value);
      host_text_add(text, ZSTR_VAL(s), ZSTR_LEN(s));
      zend_string_release(s);
      break;
    }
    case IS_OBJECT:
      if (host_plain_object(value)) {
        zend_string *s = zval_try_get_string_func(value);
        if (s != NULL) {
          host_text_add(text, ZSTR_VAL(s), ZSTR_LEN(s));
          zend_string_release(s);
        }
      }
      break;
    case IS_ARRAY:
      if (depth >= HOST_ARRAY_DEPTH) {
        host_text_add(text, "[...]", 5);
      } else {
        host_text_add(text, "[", 1);
        host_text_array(text, Z_ARRVAL_P(value), depth + 1);
        host_text_add(text, "]", 1);
      }
      break;
    default: /* null, false, resources: "" as PHP converts them (resources: no text) */
      break;
  }
}

/* The "other" form of an array. */
static void host_text_array(host_text *text, HashTable *array, int depth) {
  zend_string *key;
  zval *value;
  int first = 1;
  ZEND_HASH_FOREACH_STR_KEY_VAL(array, key, value) {
    if (host_text_full(text)) break;
    if (!first) host_text_add(text, " ", 1);
    first = 0;
    if (key != NULL) {
      host_text_add(text, ZSTR_VAL(key), ZSTR_LEN(key));
      host_text_add(text, "=", 1);
    }
    host_text_value(text, value, depth);
  }
  ZEND_HASH_FOREACH_END();
}

/* The command form: the elements in order, joined by spaces. */
static void host_text_command(host_text *text, HashTable *array) {
  zval *value;
  int first = 1;
  ZEND_HASH_FOREACH_VAL(array, value) {
    if (host_text_full(text)) break;
    if (!first) host_text_add(text, " ", 1);
    first = 0;
    host_text_value(text, value, 1);
  }
  ZEND_HASH_FOREACH_END();
}

static void host_text_header_line(host_text *text, const char *name, size_t name_length, zval *value, int *first) {
  if (!*first) host_text_add(text, "\r\n", 2);
  *first = 0;
  host_text_add(text, name, name_length);
  host_text_add(text, ": ", 2);
  host_text_value(text, value, HOST_ARRAY_DEPTH);
}

/* The headers form: "Name: value" lines joined by CRLF; a list of values gives a line for each. */
static void host_text_headers(host_text *text, HashTable *array) {
  zend_string *key;
  zend_ulong index;
  zval *value, *item;
  int first = 1;
  ZEND_HASH_FOREACH_KEY_VAL(array, index, key, value) {
    char number[MAX_LENGTH_OF_LONG + 1];
    const char *name = key != NULL ? ZSTR_VAL(key) : number;
    const size_t name_length =
        key != NULL ? ZSTR_LEN(key) : (size_t)snprintf(number, sizeof number, ZEND_ULONG_FMT, index);
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) != IS_ARRAY) {
      if (host_text_full(text)) break;
      host_text_header_line(text, name, name_length, value, &first);
      continue;
    }
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(value), item) {
      if (host_text_full(text)) break;
      host_text_header_line(text, name, name_length, item, &first);
    }
    ZEND_HASH_FOREACH_END();
  }
  ZEND_HASH_FOREACH_END();
}

/* Stores the call's arguments as texts in the engine's parameter table, in argument order (at most
 * HOST_MAX_PARAMS); a value without a text keeps its slot as "" so that later arguments stay in
 * their positions. */
void host_record_params(const host_hook *hook, zval *args, uint32_t count) {
  vrex_free_func_params_new();
  if (count > HOST_MAX_PARAMS) count = HOST_MAX_PARAMS;
  for (uint32_t i = 0; i < count; i++) {
    zval *arg = &args[i];
    ZVAL_DEREF(arg);
    if (Z_TYPE_P(arg) == IS_STRING) {
      vrex_add_func_param_new(Z_STRVAL_P(arg), Z_STRLEN_P(arg));
      continue;
    }
    host_text text;
    text.length = 0;
    if (Z_TYPE_P(arg) == IS_ARRAY && (int)i == hook->command_arg) {
      host_text_command(&text, Z_ARRVAL_P(arg));
    } else if (Z_TYPE_P(arg) == IS_ARRAY && (int)i == hook->headers_arg) {
      host_text_headers(&text, Z_ARRVAL_P(arg));
    } else if (Z_TYPE_P(arg) == IS_ARRAY) {
      host_text_array(&text, Z_ARRVAL_P(arg), 1);
    } else {
      host_text_value(&text, arg, 1);
    }
    vrex_add_func_param_new(text.bytes, text.length);
  }
}
