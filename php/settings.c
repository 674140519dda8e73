/* The settings (vrex.*) and their change handlers. */
#include "php_vrex.h"

/* ---- Settings ----
 * The per-pool settings reach host.req through their change handlers, which PHP calls whenever a
 * value takes effect: php.ini at start-up, a pool's php_admin_value when php-fpm starts the
 * worker, a web server's per-request PHP_ADMIN_VALUE and its reset at request end. A request thus
 * runs with the values in force when it starts, and reading them costs nothing per request. */

static const char *host_setting_text(const zend_string *value) {
  return value != NULL && ZSTR_LEN(value) > 0 ? ZSTR_VAL(value) : NULL;
}

/* The index of value among words (NULL-terminated), or 0 (the default) with a warning. */
static int host_setting_word(const char *setting, const zend_string *value, const char *const *words) {
  const char *text = host_setting_text(value);
  for (int i = 0; text != NULL && words[i] != NULL; i++) {
    if (strcmp(text, words[i]) == 0) return i;
  }
  if (text != NULL) php_error_docref(NULL, E_WARNING, "vrex: unknown %s \"%s\", using \"%s\"", setting, text, words[0]);
  return 0;
}

static ZEND_INI_MH(host_on_mode) {
  static const char *const words[] = {"log", "block", NULL};
  host.req.action = host_setting_word("vrex.mode", new_value, words) == 1 ? HOST_ACTION_BLOCK : HOST_ACTION_LOG;
  return SUCCESS;
}
static ZEND_INI_MH(host_on_block_action) {
  static const char *const words[] = {"fatal", "exception", NULL};
  host.req.block_fatal = host_setting_word("vrex.block_action", new_value, words) == 0;
  return SUCCESS;
}
static ZEND_INI_MH(host_on_fail_mode) {
  static const char *const words[] = {"open", "closed", NULL};
  host.req.fail_closed = host_setting_word("vrex.fail_mode", new_value, words) == 1;
  return SUCCESS;
}
static ZEND_INI_MH(host_on_warning) {
  host.req.warning = zend_ini_parse_bool(new_value);
  return SUCCESS;
}
static ZEND_INI_MH(host_on_min_level) {
  host.req.min_level = (int)zend_ini_parse_quantity_warn(new_value, entry->name);
  return SUCCESS;
}
static ZEND_INI_MH(host_on_repeat_window) {
  const zend_long window = zend_ini_parse_quantity_warn(new_value, entry->name);
  host.req.repeat_window = window > 0 ? (uint64_t)window : 0;
  return SUCCESS;
}
static ZEND_INI_MH(host_on_reload_interval) {
  host.req.reload_interval = zend_ini_parse_quantity_warn(new_value, entry->name);
  return SUCCESS;
}
/* The string settings point into the setting's value, which PHP keeps while it is in force. */
static ZEND_INI_MH(host_on_text) {
  *(const char **)mh_arg1 = host_setting_text(new_value);
  return SUCCESS;
}

PHP_INI_BEGIN()
PHP_INI_ENTRY("vrex.mode", "log", PHP_INI_SYSTEM, host_on_mode)
PHP_INI_ENTRY("vrex.block_action", "fatal", PHP_INI_SYSTEM, host_on_block_action)
PHP_INI_ENTRY("vrex.warning", "1", PHP_INI_SYSTEM, host_on_warning)
PHP_INI_ENTRY("vrex.min_level", "0", PHP_INI_SYSTEM, host_on_min_level)
PHP_INI_ENTRY1("vrex.application", "", PHP_INI_SYSTEM, host_on_text, &host.req.application)
PHP_INI_ENTRY1("vrex.audit_log", "", PHP_INI_SYSTEM, host_on_text, &host.req.audit_log)
PHP_INI_ENTRY("vrex.fail_mode", "open", PHP_INI_SYSTEM, host_on_fail_mode)
PHP_INI_ENTRY("vrex.reload_interval", "5", PHP_INI_SYSTEM, host_on_reload_interval)
PHP_INI_ENTRY("vrex.repeat_window", "0", PHP_INI_SYSTEM, host_on_repeat_window)
PHP_INI_ENTRY1("vrex.debug_log", "", PHP_INI_SYSTEM, host_on_text, &host.req.debug_log)
PHP_INI_ENTRY("vrex.malware_dir", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.exclude_list", "1", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.metrics_dir", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.metrics_interval", "15", PHP_INI_SYSTEM, NULL)
PHP_INI_END()

void host_settings_register(int type, int module_number) { REGISTER_INI_ENTRIES(); }

void host_settings_unregister(int type, int module_number) { UNREGISTER_INI_ENTRIES(); }
