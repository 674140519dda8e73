/* vrex_host: a PHP extension that drives the vrex rules engine (libvrex.so).
 *
 * It only calls the engine's exported functions, in the order the engine expects:
 *   module start  load the installed database, set the malware directory and the exclude list,
 *                 learn the functions to hook and wrap their handlers;
 *   request start reset the flow, the server environment and the request statistics, then run
 *                 the request-start check;
 *   hooked call   record the call's letter, its arguments and the executing script, run the check
 *                 of the database generation in use and act on a match ("log" or "block");
 *   request end   forget the call's parameters, the current script and the server environment;
 *   module end    put the original handlers back and release the database.
 *
 * The engine keeps its state per process and unlocked, so the extension is for non-thread-safe
 * PHP builds, where a process serves one request at a time. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "zend_exceptions.h"

#include <vrex/vrex.h>

#ifdef ZTS
#error "vrex_host needs a non-thread-safe PHP: the engine keeps process-wide, unlocked state"
#endif

#define VREX_HOST_VERSION "1.0.0"

/* What a match leads to; vrex_result_action turns it into 0 for the internal recognizer. */
enum { HOST_ACTION_NONE = 0, HOST_ACTION_LOG = 1, HOST_ACTION_BLOCK = 2 };

/* The check a PHP call is taken through: ten parameter slots at most. */
#define HOST_MAX_PARAMS 10

typedef struct host_hook {
  zend_function *function;   /* the wrapped internal function; NULL for the language constructs */
  zif_handler original;      /* its own handler */
  const pd_function *record; /* the function's second-generation record, or NULL */
  char name[64];             /* the name the engine reported, as the checks want it */
  int letter;                /* flow code; 0 when the function has none */
  int param_flags;           /* first generation: parameter flags of the letter entry */
} host_hook;

/* Settings, read once at module start (all PHP_INI_SYSTEM). */
static char *host_application;  /* NULL: the default whitelist */
static char *host_malware_dir;  /* kept alive for the engine, which keeps the reference */
static char *host_debug_log;    /* every match, acted on or not, is written here when set */
static int host_action = HOST_ACTION_LOG;
static int host_min_level;
static uint64_t host_repeat_window;

static int host_database_loaded;
/* Hook records by the address of the wrapped function (persistent table). */
static HashTable host_hooks;
static int host_hooks_ready;
/* The language constructs that run code, hooked in the compiler: eval, and the four file
 * inclusions by the include opcode's kind (include, include_once, require, require_once). */
static host_hook *host_eval_hook;
static const struct {
  const char *name;
  int kind;
} host_include_kinds[] = {
    {"include", ZEND_INCLUDE}, {"include_once", ZEND_INCLUDE_ONCE}, {"require", ZEND_REQUIRE},
    {"require_once", ZEND_REQUIRE_ONCE}};
#define HOST_INCLUDE_KINDS (sizeof host_include_kinds / sizeof host_include_kinds[0])
static host_hook *host_include_hooks[HOST_INCLUDE_KINDS];
static zend_op_array *(*host_original_compile_string)(zend_string *source, const char *filename,
                                                      zend_compile_position position);
static zend_op_array *(*host_original_compile_file)(zend_file_handle *file_handle, int type);
static zend_class_entry *host_blocked_ce;

PHP_INI_BEGIN()
PHP_INI_ENTRY("vrex.application", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.malware_dir", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.exclude_list", "1", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.mode", "log", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.min_level", "0", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.repeat_window", "0", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.debug_log", "", PHP_INI_SYSTEM, NULL)
PHP_INI_END()

static char *host_strdup_or_null(const char *text) {
  return (text != NULL && text[0] != '\0') ? pestrdup(text, 1) : NULL;
}

/* ---- Recording one call ---- */

/* Stores the call's arguments as texts in the engine's parameter table, in argument order.
 * Scalars are converted as PHP converts them; arrays and objects keep their slot as "" so that
 * later arguments stay in their positions (no user code runs here: no __toString). */
static void host_record_params(zval *args, uint32_t count) {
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

/* One debug-log line per match: what was called, what matched and what the host did about it. */
static void host_log_match(const char *function, const check_result *result, int action) {
  if (host_debug_log == NULL) return;
  vrex_write_debug_log(host_debug_log, VREX_LOG_LINE, "MATCH %s rule=%d recognizer=%d action=%s", function,
                       (int)result->chain_id, (int)result->recognizer,
                       action == HOST_ACTION_BLOCK ? "block" : action == HOST_ACTION_LOG ? "log" : "none");
}

/* The warning of "log" mode; inside a hooked call PHP puts the function's name in front. */
static void host_act_warning(const char *where, const check_result *result) {
  php_error_docref(NULL, E_WARNING, "vrex: rule %d \"%s\" matched%s (%s)", (int)result->chain_id,
                   result->rule_name != NULL ? result->rule_name : "", where,
                   result->message != NULL ? result->message : "");
}

/* Runs the check for one hooked call whose arguments are already recorded. Returns 1 when the call
 * may go ahead, 0 when it is refused (an exception is then pending). */
static int host_check_call(const host_hook *hook) {
  if (hook->letter != 0) {
    vrex_queue_buffer_add(hook->letter);
  } else {
    vrex_queue_buffer_anyop();
  }
  /* The executing script; "[no active file]" outside user code leaves the current one. The
   * engine keeps the pointer by identity: the file name string lives as long as the script. */
  vrex_set_cur_php_fname(zend_get_executed_filename(), NULL, 0);

  /* The flow is the engine's own writable buffer: a check may upper-case its newest code. */
  char *flow = (char *)vrex_queue_buffer_string();
  const uint64_t flow_length = vrex_queue_buffer_string_len();
  const int key = hook->letter;
  check_result result;
  /* A parameter pattern of the logging kind switches the mode on for the call that matched it. */
  vrex_reset_logger_rce();
  if (hook->record != NULL && vrex_get_database_version() == 1) {
    vrex_pd_database_check(&result, hook->record, flow, flow_length, 0, host_min_level, key);
  } else {
    if (hook->letter != 0 && hook->param_flags != 0 && flow != NULL) {
      vrex_param_check(flow, NULL, hook->param_flags);
    }
    vrex_check_chain(NULL, &result, 0, hook->name, flow, flow_length, host_min_level, key);
  }
  if (result.result != 1 || result.recognizer == VREX_RECOGNIZER_LOG) return 1;

  const int action = vrex_result_action(&result, host_action);
  host_log_match(hook->name, &result, action);
  switch (action) {
    case HOST_ACTION_BLOCK:
      zend_throw_exception_ex(host_blocked_ce, result.chain_id, "vrex: %s refused by rule %d \"%s\" (%s)",
                              hook->name, (int)result.chain_id,
                              result.rule_name != NULL ? result.rule_name : "",
                              result.message != NULL ? result.message : "");
      return 0;
    case HOST_ACTION_LOG:
      host_act_warning("", &result);
      /* An error handler may have turned the warning into an exception. */
      return EG(exception) == NULL;
    default:
      return 1;
  }
}

static ZEND_NAMED_FUNCTION(host_wrapper) {
  host_hook *hook = zend_hash_index_find_ptr(&host_hooks, (zend_ulong)(uintptr_t)execute_data->func);
  if (hook == NULL) return; /* cannot happen: only hooked functions get this handler */
  host_record_params(ZEND_CALL_ARG(execute_data, 1), ZEND_CALL_NUM_ARGS(execute_data));
  if (host_check_call(hook)) hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* The kind of include or eval opcode that user code is executing, or 0 outside one. */
static uint32_t host_include_or_eval_kind(void) {
  const zend_execute_data *ex = EG(current_execute_data);
  if (ex == NULL || ex->func == NULL || !ZEND_USER_CODE(ex->func->type) || ex->opline == NULL ||
      ex->opline->opcode != ZEND_INCLUDE_OR_EVAL) {
    return 0;
  }
  return ex->opline->extended_value;
}

/* eval and include are language constructs: their code reaches the compiler, which other callers
 * (php -r, the main script, the engine's own string evaluation) use too. Only compiles for an
 * include or eval opcode of user code are checked; the code or the file name is the parameter. */
static zend_op_array *host_compile_string(zend_string *source, const char *filename,
                                          zend_compile_position position) {
  if (host_eval_hook != NULL && host_include_or_eval_kind() == ZEND_EVAL) {
    zval code;
    ZVAL_STR(&code, source);
    host_record_params(&code, 1);
    if (!host_check_call(host_eval_hook)) return NULL;
  }
  return host_original_compile_string(source, filename, position);
}

static zend_op_array *host_compile_file(zend_file_handle *file_handle, int type) {
  const uint32_t kind = host_include_or_eval_kind();
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    if (host_include_hooks[i] == NULL || (uint32_t)host_include_kinds[i].kind != kind) continue;
    zval path;
    ZVAL_STR(&path, file_handle->filename);
    host_record_params(&path, 1);
    if (!host_check_call(host_include_hooks[i])) return NULL;
    break;
  }
  return host_original_compile_file(file_handle, type);
}

/* ---- Hooking ---- */

static host_hook *host_new_hook(const char *name, int letter, int param_flags, const pd_function *record) {
  host_hook *hook = pecalloc(1, sizeof *hook, 1);
  snprintf(hook->name, sizeof hook->name, "%s", name);
  hook->letter = letter;
  hook->param_flags = param_flags;
  hook->record = record;
  return hook;
}

/* Called by vrex_func_foreach for every function the database wants to see. A function reported
 * twice keeps its first record (the second generation reports the read-mode record first). */
static void host_hook_function(const char *name, const char *letter_entry, int has_letter, int flagged,
                               const pd_function *record) {
  (void)flagged;
  if (name == NULL || name[0] == '\0' || strlen(name) >= sizeof(((host_hook *)0)->name)) return;
  int letter = 0, param_flags = 0;
  if (record != NULL) {
    char info[3];
    vrex_pd_database_make_info(record, info);
    letter = has_letter ? (unsigned char)info[0] : 0;
  } else if (letter_entry != NULL && has_letter) {
    letter = (unsigned char)letter_entry[0];
    const int flags = vrex_get_params_flags(letter_entry);
    param_flags = flags >= 0 && flags <= 9 ? flags : 0;
  }

  if (strcmp(name, "eval") == 0) {
    if (host_eval_hook == NULL) host_eval_hook = host_new_hook(name, letter, param_flags, record);
    return;
  }
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    if (strcmp(name, host_include_kinds[i].name) != 0) continue;
    if (host_include_hooks[i] == NULL) host_include_hooks[i] = host_new_hook(name, letter, param_flags, record);
    return;
  }
  zend_function *function = zend_hash_str_find_ptr_lc(CG(function_table), name, strlen(name));
  if (function == NULL || function->type != ZEND_INTERNAL_FUNCTION) return; /* not in this PHP */
  const zend_ulong slot = (zend_ulong)(uintptr_t)function;
  if (zend_hash_index_exists(&host_hooks, slot)) return;
  host_hook *hook = host_new_hook(name, letter, param_flags, record);
  hook->function = function;
  hook->original = function->internal_function.handler;
  zend_hash_index_add_new_ptr(&host_hooks, slot, hook);
  function->internal_function.handler = host_wrapper;
}

static void host_hook_dtor(zval *entry) {
  host_hook *hook = Z_PTR_P(entry);
  if (hook->function != NULL) hook->function->internal_function.handler = hook->original;
  pefree(hook, 1);
}

static int host_any_include_hook(void) {
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    if (host_include_hooks[i] != NULL) return 1;
  }
  return 0;
}

static void host_unhook_all(void) {
  if (host_original_compile_string != NULL) {
    zend_compile_string = host_original_compile_string;
    host_original_compile_string = NULL;
  }
  if (host_original_compile_file != NULL) {
    zend_compile_file = host_original_compile_file;
    host_original_compile_file = NULL;
  }
  if (host_eval_hook != NULL) {
    pefree(host_eval_hook, 1);
    host_eval_hook = NULL;
  }
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    if (host_include_hooks[i] != NULL) pefree(host_include_hooks[i], 1);
    host_include_hooks[i] = NULL;
  }
  if (host_hooks_ready) {
    zend_hash_destroy(&host_hooks);
    host_hooks_ready = 0;
  }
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

/* Hooked function name => its flow letter ("" when it has none). */
PHP_FUNCTION(vrex_host_hooked) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  if (!host_hooks_ready) return;
  host_hook *hook;
  ZEND_HASH_FOREACH_PTR(&host_hooks, hook) {
    char letter[2] = {(char)hook->letter, '\0'};
    add_assoc_string(return_value, hook->name, letter);
  }
  ZEND_HASH_FOREACH_END();
  host_hook *constructs[1 + HOST_INCLUDE_KINDS] = {host_eval_hook};
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) constructs[1 + i] = host_include_hooks[i];
  for (size_t i = 0; i < sizeof constructs / sizeof constructs[0]; i++) {
    if (constructs[i] == NULL) continue;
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
  REGISTER_INI_ENTRIES();
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "VrexBlockedException", NULL);
  host_blocked_ce = zend_register_internal_class_ex(&ce, zend_ce_exception);

  const char *mode = INI_STR("vrex.mode");
  if (mode != NULL && strcmp(mode, "block") == 0) {
    host_action = HOST_ACTION_BLOCK;
  } else {
    host_action = HOST_ACTION_LOG;
    if (mode != NULL && strcmp(mode, "log") != 0) {
      php_error_docref(NULL, E_CORE_WARNING, "vrex: unknown vrex.mode \"%s\", using \"log\"", mode);
    }
  }
  host_min_level = (int)INI_INT("vrex.min_level");
  const zend_long window = INI_INT("vrex.repeat_window");
  host_repeat_window = window > 0 ? (uint64_t)window : 0;
  host_application = host_strdup_or_null(INI_STR("vrex.application"));
  host_malware_dir = host_strdup_or_null(INI_STR("vrex.malware_dir"));
  host_debug_log = host_strdup_or_null(INI_STR("vrex.debug_log"));

  load_options options = {NULL, host_application};
  const int code = vrex_make_global_copy(&options);
  if (code != 0) {
    /* Without a database nothing is hooked: PHP runs as if the extension were absent. */
    php_error_docref(NULL, E_CORE_WARNING, "vrex: cannot load the rules database (code %d)", code);
    return SUCCESS;
  }
  host_database_loaded = 1;
  vrex_set_malware_directory_config(host_malware_dir);
  vrex_set_exclude_list_opt(INI_BOOL("vrex.exclude_list"));
  vrex_load_exclude_list("");

  zend_hash_init(&host_hooks, 32, NULL, host_hook_dtor, 1);
  host_hooks_ready = 1;
  vrex_func_foreach(host_hook_function);
  if (host_eval_hook != NULL) {
    host_original_compile_string = zend_compile_string;
    zend_compile_string = host_compile_string;
  }
  if (host_any_include_hook()) {
    host_original_compile_file = zend_compile_file;
    zend_compile_file = host_compile_file;
  }
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(vrex_host) {
  host_unhook_all();
  if (host_database_loaded) {
    vrex_free_queue();
    vrex_free_global_copy();
    vrex_free_wl_buffer();
    vrex_free_exclude_list();
    vrex_set_malware_directory_config(NULL);
    host_database_loaded = 0;
  }
  if (host_malware_dir != NULL) pefree(host_malware_dir, 1);
  if (host_application != NULL) pefree(host_application, 1);
  if (host_debug_log != NULL) pefree(host_debug_log, 1);
  host_malware_dir = host_application = host_debug_log = NULL;
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

PHP_RINIT_FUNCTION(vrex_host) {
  if (!host_database_loaded) return SUCCESS;
  vrex_queue_buffer_init(host_repeat_window);
  vrex_init_global_server();
  vrex_packets_stats_rinit();
  vrex_reset_logger_rce();

  /* The request's script is the current one from the start: request-start rules look at its name.
   * The string lives as long as the request. */
  const char *path = SG(request_info).path_translated;
  if (path != NULL) vrex_set_cur_php_fname(path, NULL, 0);
  check_result result;
  vrex_check_chain_rinit(&result, 0, host_min_level, 0, path != NULL ? path : "");
  if (result.result != 1 || result.recognizer == VREX_RECOGNIZER_LOG) return SUCCESS;
  const int action = vrex_result_action(&result, host_action);
  host_log_match("request start", &result, action);
  switch (action) {
    case HOST_ACTION_BLOCK:
      /* No script runs yet: a fatal error here ends the request before its first line. */
      php_error_docref(NULL, E_ERROR, "vrex: request refused by rule %d \"%s\" (%s)", (int)result.chain_id,
                       result.rule_name != NULL ? result.rule_name : "",
                       result.message != NULL ? result.message : "");
      break;
    case HOST_ACTION_LOG:
      host_act_warning(" at request start", &result);
      break;
    default:
      break;
  }
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(vrex_host) {
  if (!host_database_loaded) return SUCCESS;
  /* The current script's name string dies with the request; the engine must not keep it. */
  vrex_free_cur_php_fname();
  vrex_free_func_params_new();
  vrex_clean_global_server();
  return SUCCESS;
}

PHP_MINFO_FUNCTION(vrex_host) {
  php_info_print_table_start();
  php_info_print_table_row(2, "vrex host", VREX_HOST_VERSION);
  php_info_print_table_row(2, "rules database", host_database_loaded ? vrex_get_current_db_path() : "not loaded");
  php_info_print_table_row(2, "database generation",
                           !host_database_loaded ? "-" : vrex_get_database_version() == 1 ? "second" : "first");
  php_info_print_table_row(2, "mode", host_action == HOST_ACTION_BLOCK ? "block" : "log");
  char count[32];
  unsigned hooked = (unsigned)(host_hooks_ready ? zend_hash_num_elements(&host_hooks) : 0) + (host_eval_hook != NULL);
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) hooked += host_include_hooks[i] != NULL;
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
