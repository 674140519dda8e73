/* Turning a hooked call's arguments into the texts the engine's parameter tests read. */
#include "php_vrex.h"


/* Stores the call's arguments as texts in the engine's parameter table, in argument order.
 * Scalars are converted as PHP converts them; arrays and objects keep their slot as "" so that
 * later arguments stay in their positions (no user code runs here: no __toString). */
void host_record_params(zval *args, uint32_t count) {
  vrex_free_func_params_new();
  if (count > HOST_MAX_PARAMS) count = HOST_MAX_PARAMS;
  for (uint32_t i = 0; i < count; i++) {
    zval *arg = &args[i];
    ZVAL_DEREF(arg);
    switch (Z_TYPE_P(arg)) {
      case IS_STRING:
        vrex_add_func_param_new(Z_STRVAL_P(arg), Z_STRLEN_P(arg));
        break;
      case IS_NULL:
      case IS_FALSE:
      case IS_TRUE:
      case IS_LONG:
      case IS_DOUBLE: {
        zend_string *text = zval_get_string_func(arg);
        vrex_add_func_param_new(ZSTR_VAL(text), ZSTR_LEN(text));
        zend_string_release(text);
        break;
      }
      default:
        vrex_add_func_param_new("", 0);
        break;
    }
  }
}

