/* vrex_host: a PHP extension that drives the vrex rules engine (libvrex.so).
 *
 * It only calls the engine's exported functions, in the order the engine expects:
 *   module start  load the installed database, set the malware directory and the exclude list,
 *                 learn the functions to hook and wrap their handlers;
 *   request start read the policy (per pool), reload the database when a new install is in place,
 *                 reset the flow and the request statistics, then run the request-start check;
 *   hooked call   record the call's letter, its arguments and the executing script, run the check
 *                 of the database generation in use and act on a match ("log" or "block");
 *   request end   forget the call's parameters (the current script stays for the next request);
 *   module end    put the original handlers back and release the database.
 *
 * This file: the module entry, module and request start and end, the functions for scripts. */
#include "php_vrex.h"

#include <pthread.h>

host_state host = {.req = {HOST_ACTION_LOG, 1, 1, 0, 0, 0, 5, NULL, NULL, NULL}, .exclude_list = 1};

const struct host_include_kind host_include_kinds[HOST_INCLUDE_KINDS] = {
    {"include", ZEND_INCLUDE}, {"include_once", ZEND_INCLUDE_ONCE}, {"require", ZEND_REQUIRE},
    {"require_once", ZEND_REQUIRE_ONCE}};

/* Functions refused in fail-closed mode while no database is loaded (command execution, code from
 * strings, outbound connections, mail, writes of uploaded or new files). They are hooked whatever
 * the database says; with a database loaded they are checked only when it names them. */
static const char *const host_fail_closed_functions[] = {
    "system", "exec", "shell_exec", "passthru", "proc_open", "popen", "pcntl_exec", "assert", "mail",
    "fsockopen", "pfsockopen", "stream_socket_client", "move_uploaded_file", "file_put_contents"};

char *host_strdup_or_null(const char *text) {
  return (text != NULL && text[0] != '\0') ? pestrdup(text, 1) : NULL;
}

void host_free_string(char **text) {
  if (*text != NULL) pefree(*text, 1);
  *text = NULL;
}

int host_same(const char *a, const char *b) {
  return (a == NULL || a[0] == '\0') ? (b == NULL || b[0] == '\0') : (b != NULL && strcmp(a, b) == 0);
}

/* ---- Functions for scripts and tests ---- */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vrex_host_flow, 0, 0, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vrex_host_hooked, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

/* The flow string of the request so far, newest call first. */
PHP_FUNCTION(vrex_host_flow) {
  ZEND_PARSE_PARAMETERS_NONE();
  const char *flow = vrex_queue_buffer_string();
  if (flow == NULL) RETURN_EMPTY_STRING();
  RETURN_STRINGL(flow, (size_t)vrex_queue_buffer_string_len());
}

/* Hooked function name => its flow letter ("" when it has none), for the loaded database. */
PHP_FUNCTION(vrex_host_hooked) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  if (!host.hooks_ready) return;
  host_hook *hook;
  ZEND_HASH_FOREACH_PTR(&host.hooks, hook) {
    if (!hook->active) continue;
    char letter[2] = {(char)hook->letter, '\0'};
    add_assoc_string(return_value, hook->name, letter);
  }
  ZEND_HASH_FOREACH_END();
  host_hook *constructs[1 + HOST_INCLUDE_KINDS] = {&host.eval_hook};
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) constructs[1 + i] = &host.include_hooks[i];
  for (size_t i = 0; i < sizeof constructs / sizeof constructs[0]; i++) {
    if (!constructs[i]->active) continue;
    char letter[2] = {(char)constructs[i]->letter, '\0'};
    add_assoc_string(return_value, constructs[i]->name, letter);
  }
}

static const zend_function_entry host_functions[] = {
    PHP_FE(vrex_host_flow, arginfo_vrex_host_flow)
    PHP_FE(vrex_host_hooked, arginfo_vrex_host_hooked)
    PHP_FE_END};

/* ---- Module and request ---- */

PHP_MINIT_FUNCTION(vrex_host) {
  host_settings_register(type, module_number);
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "VrexBlockedException", NULL);
  host.blocked_ce = zend_register_internal_class_ex(&ce, zend_ce_exception);

  pthread_atfork(NULL, NULL, host_forgotten_pid);
  host.malware_dir = host_strdup_or_null(INI_STR("vrex.malware_dir"));
  host.exclude_list = INI_BOOL("vrex.exclude_list");

  snprintf(host.eval_hook.name, sizeof host.eval_hook.name, "eval");
  host.eval_hook.fail_closed = 1;
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    snprintf(host.include_hooks[i].name, sizeof host.include_hooks[i].name, "%s", host_include_kinds[i].name);
  }
  if (!host_hooks_init()) {
    php_error_docref(NULL, E_CORE_WARNING, "vrex: no reserved slot of PHP's function records is free: no function is hooked");
  }
  for (size_t i = 0; i < sizeof host_fail_closed_functions / sizeof host_fail_closed_functions[0]; i++) {
    host_hook *hook = host_wrap(host_fail_closed_functions[i]);
    if (hook != NULL) hook->fail_closed = 1;
  }

  /* The engine's checks do not read the server environment and this host has no use for it (the
   * audit log asks the SAPI for the request URI): it is emptied once here and nothing fills it, so
   * requests neither clear it nor collect it (which would cost a read of /proc/self/environ per
   * request under php-fpm, which empties the process environment). */
  vrex_init_global_server_no_env();
  host_metrics_start();
  if (!host_load(host.req.application)) {
    char message[2048];
    host_describe_missing_database(message, sizeof message);
    php_error_docref(NULL, E_CORE_WARNING, "vrex: %s; %s", message,
                     host.req.fail_closed ? "fail-closed: the fail-closed functions are refused"
                                          : "fail-open: scripts run unprotected");
  }
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(vrex_host) {
  host_unhook_all();
  if (host.database_loaded) {
    host_release();
    vrex_free_wl_buffer();
    vrex_set_malware_directory_config(NULL);
  }
  host_metrics_shutdown();
  host_audit_close();
  host_free_string(&host.malware_dir);
  host_free_string(&host.loaded_application);
  host_free_string(&host.refused_install);
  host_settings_unregister(type, module_number);
  return SUCCESS;
}

PHP_RINIT_FUNCTION(vrex_host) {
  host.request_refused = 0;
  host_audit_open();
  host_reload_if_needed();
  host_load_report_pending();
  host_metrics_request_start();
  if (!host.database_loaded) return SUCCESS;
  vrex_queue_buffer_init(host.req.repeat_window);
  vrex_packets_stats_rinit();
  vrex_reset_logger_rce();

  /* The request's script is the current one from the start: request-start rules look at its name. */
  const char *path = SG(request_info).path_translated;
  host_set_script(path);
  check_result result;
  vrex_check_chain_rinit(&result, 0, host.req.min_level, 0, path != NULL ? path : "");
  if (result.result != 1 || result.recognizer == VREX_RECOGNIZER_LOG) return SUCCESS;
  const int action = vrex_result_action(&result, host.req.action);
  host_log_match("request start", &result, action);
  switch (action) {
    case HOST_ACTION_BLOCK:
      /* No script runs yet: a fatal error here ends the request before its first line. */
      host.request_refused = 1;
      host_php_error(E_ERROR, NULL, "vrex: request refused by rule %d \"%s\" (%s)", (int)result.chain_id,
                       result.rule_name != NULL ? result.rule_name : "",
                       result.message != NULL ? result.message : "");
      break;
    case HOST_ACTION_LOG:
      host_act_warning(NULL, &result);
      break;
    default:
      break;
  }
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(vrex_host) {
  /* The current script stays set (in the host's own buffer): the next request of the same script
   * finds it in place, with its whitelist entry and per-script rules; another script replaces it. */
  if (!host.database_loaded) return SUCCESS;
  vrex_free_func_params_new();
  return SUCCESS;
}

PHP_MINFO_FUNCTION(vrex_host) {
  php_info_print_table_start();
  php_info_print_table_row(2, "vrex host", VREX_HOST_VERSION);
  php_info_print_table_row(2, "data directory", vrex_get_data_dir());
  php_info_print_table_row(2, "rules database", host.database_loaded ? vrex_get_current_db_path() : "not loaded");
  php_info_print_table_row(2, "database generation",
                           !host.database_loaded ? "-" : vrex_get_database_version() == 1 ? "second" : "first");
  php_info_print_table_row(2, "mode", host.req.action == HOST_ACTION_BLOCK ? "block" : "log");
  char count[32];
  unsigned hooked = 0;
  if (host.hooks_ready) {
    host_hook *hook;
    ZEND_HASH_FOREACH_PTR(&host.hooks, hook) { hooked += hook->active != 0; }
    ZEND_HASH_FOREACH_END();
  }
  hooked += host.eval_hook.active != 0;
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) hooked += host.include_hooks[i].active != 0;
  snprintf(count, sizeof count, "%u", hooked);
  php_info_print_table_row(2, "hooked functions", count);
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

zend_module_entry vrex_host_module_entry = {
    STANDARD_MODULE_HEADER,
    "vrex_host",
    host_functions,
    PHP_MINIT(vrex_host),
    PHP_MSHUTDOWN(vrex_host),
    PHP_RINIT(vrex_host),
    PHP_RSHUTDOWN(vrex_host),
    PHP_MINFO(vrex_host),
    VREX_HOST_VERSION,
    STANDARD_MODULE_PROPERTIES};

#ifdef COMPILE_DL_VREX_HOST
ZEND_GET_MODULE(vrex_host)
#endif

