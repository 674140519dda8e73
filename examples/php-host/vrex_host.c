/* vrex_host: a PHP extension that drives the vrex rules engine (libvrex.so).
 *
 * It only calls the engine's exported functions, in the order the engine expects:
 *   module start  load the installed database, set the malware directory and the exclude list,
 *                 learn the functions to hook and wrap their handlers;
 *   request start read the policy (per pool), reload the database when a new install is in place,
 *                 reset the flow, the server environment and the request statistics, then run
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
#include "zend_smart_str.h"

#include <vrex/vrex.h>

#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#ifdef ZTS
#error "vrex_host needs a non-thread-safe PHP: the engine keeps process-wide, unlocked state"
#endif

#define VREX_HOST_VERSION "1.1.0"

/* What a match leads to; vrex_result_action turns it into 0 for the internal recognizer. */
enum { HOST_ACTION_NONE = 0, HOST_ACTION_LOG = 1, HOST_ACTION_BLOCK = 2 };

/* The check a PHP call is taken through: ten parameter slots at most. */
#define HOST_MAX_PARAMS 10
/* Longest text of one audit-log field (longer ones are cut). */
#define HOST_AUDIT_FIELD_CAP 4096

typedef struct host_hook {
  zend_function *function;   /* the wrapped internal function; NULL for the language constructs */
  zif_handler original;      /* its own handler */
  const pd_function *record; /* the function's second-generation record, or NULL */
  char name[64];             /* the name the engine reported, as the checks want it */
  int letter;                /* flow code; 0 when the function has none */
  int param_flags;           /* first generation: parameter flags of the letter entry */
  int active;                /* the loaded database wants this function checked */
  int fail_closed;           /* refused in fail-closed mode while no database is loaded */
  unsigned pass;             /* the hooking pass that last reported it (the first report wins) */
} host_hook;

/* The policy of the current request, read from the settings when the request starts; the strings
 * point into the settings' values, which do not change during a request. */
typedef struct host_policy {
  int action;          /* HOST_ACTION_LOG or HOST_ACTION_BLOCK */
  int block_fatal;     /* block: end the request (1) or throw VrexBlockedException (0) */
  int warning;         /* log: a PHP warning as well */
  int fail_closed;     /* no database: refuse the fail-closed functions */
  int min_level;
  uint64_t repeat_window;
  zend_long reload_interval; /* seconds between install checks; 0: never */
  const char *application;   /* NULL: the default whitelist */
  const char *audit_log;     /* NULL: none; "syslog"; else a file */
  const char *debug_log;     /* NULL: none */
} host_policy;

static host_policy host_req = {HOST_ACTION_LOG, 1, 1, 0, 0, 0, 5, NULL, NULL, NULL};

/* Global settings, read once at module start. */
static char *host_malware_dir; /* kept alive for the engine, which keeps the reference */
static int host_exclude_list = 1;

static int host_database_loaded;
static char *host_loaded_application; /* the application the loaded whitelist is for; NULL: default */
static int host_load_code;            /* the last load's code */
static double host_next_install_check;

/* Hook records by the address of the wrapped function (persistent table). */
static HashTable host_hooks;
static int host_hooks_ready;
static unsigned host_hook_pass;
/* The language constructs that run code, hooked in the compiler: eval, and the four file
 * inclusions by the include opcode's kind (include, include_once, require, require_once). */
static host_hook host_eval_hook;
static const struct {
  const char *name;
  int kind;
} host_include_kinds[] = {
    {"include", ZEND_INCLUDE}, {"include_once", ZEND_INCLUDE_ONCE}, {"require", ZEND_REQUIRE},
    {"require_once", ZEND_REQUIRE_ONCE}};
#define HOST_INCLUDE_KINDS (sizeof host_include_kinds / sizeof host_include_kinds[0])
static host_hook host_include_hooks[HOST_INCLUDE_KINDS];
static zend_op_array *(*host_original_compile_string)(zend_string *source, const char *filename,
                                                      zend_compile_position position);
static zend_op_array *(*host_original_compile_file)(zend_file_handle *file_handle, int type);
static zend_result (*host_original_post_startup)(void);
static zend_class_entry *host_blocked_ce;

/* Functions refused in fail-closed mode while no database is loaded (command execution, code from
 * strings, outbound connections, mail, writes of uploaded or new files). They are hooked whatever
 * the database says; with a database loaded they are checked only when it names them. */
static const char *const host_fail_closed_functions[] = {
    "system", "exec", "shell_exec", "passthru", "proc_open", "popen", "pcntl_exec", "assert", "mail",
    "fsockopen", "pfsockopen", "stream_socket_client", "move_uploaded_file", "file_put_contents"};

/* The request's own copy of the executing script's name: the engine is handed this buffer, never
 * a string of PHP's, whose storage another request may reuse with other contents. */
static char host_script[4096];
/* Set when a refusal ended the request: later hooked calls (shutdown functions, destructors) do
 * not run. */
static int host_request_refused;

/* Audit log: opened once per worker process (the descriptor is not shared with the master). */
static int host_audit_fd = -1;
static int host_audit_syslog;
static pid_t host_audit_pid;
static char *host_audit_target; /* the setting the descriptor was opened for */
static pid_t host_pool_pid;
static char host_pool[128];

static char *host_strdup_or_null(const char *text) {
  return (text != NULL && text[0] != '\0') ? pestrdup(text, 1) : NULL;
}

static void host_free_string(char **text) {
  if (*text != NULL) pefree(*text, 1);
  *text = NULL;
}

static int host_same(const char *a, const char *b) {
  return (a == NULL || a[0] == '\0') ? (b == NULL || b[0] == '\0') : (b != NULL && strcmp(a, b) == 0);
}

/* ---- Settings ----
 * The per-pool settings reach host_req through their change handlers, which PHP calls whenever a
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
  host_req.action = host_setting_word("vrex.mode", new_value, words) == 1 ? HOST_ACTION_BLOCK : HOST_ACTION_LOG;
  return SUCCESS;
}
static ZEND_INI_MH(host_on_block_action) {
  static const char *const words[] = {"fatal", "exception", NULL};
  host_req.block_fatal = host_setting_word("vrex.block_action", new_value, words) == 0;
  return SUCCESS;
}
static ZEND_INI_MH(host_on_fail_mode) {
  static const char *const words[] = {"open", "closed", NULL};
  host_req.fail_closed = host_setting_word("vrex.fail_mode", new_value, words) == 1;
  return SUCCESS;
}
static ZEND_INI_MH(host_on_warning) {
  host_req.warning = zend_ini_parse_bool(new_value);
  return SUCCESS;
}
static ZEND_INI_MH(host_on_min_level) {
  host_req.min_level = (int)zend_ini_parse_quantity_warn(new_value, entry->name);
  return SUCCESS;
}
static ZEND_INI_MH(host_on_repeat_window) {
  const zend_long window = zend_ini_parse_quantity_warn(new_value, entry->name);
  host_req.repeat_window = window > 0 ? (uint64_t)window : 0;
  return SUCCESS;
}
static ZEND_INI_MH(host_on_reload_interval) {
  host_req.reload_interval = zend_ini_parse_quantity_warn(new_value, entry->name);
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
PHP_INI_ENTRY1("vrex.application", "", PHP_INI_SYSTEM, host_on_text, &host_req.application)
PHP_INI_ENTRY1("vrex.audit_log", "", PHP_INI_SYSTEM, host_on_text, &host_req.audit_log)
PHP_INI_ENTRY("vrex.fail_mode", "open", PHP_INI_SYSTEM, host_on_fail_mode)
PHP_INI_ENTRY("vrex.reload_interval", "5", PHP_INI_SYSTEM, host_on_reload_interval)
PHP_INI_ENTRY("vrex.repeat_window", "0", PHP_INI_SYSTEM, host_on_repeat_window)
PHP_INI_ENTRY1("vrex.debug_log", "", PHP_INI_SYSTEM, host_on_text, &host_req.debug_log)
PHP_INI_ENTRY("vrex.malware_dir", "", PHP_INI_SYSTEM, NULL)
PHP_INI_ENTRY("vrex.exclude_list", "1", PHP_INI_SYSTEM, NULL)
PHP_INI_END()

static double host_monotonic_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* ---- Audit log ---- */

/* This process's id, kept up to date over fork() without a system call per request. */
static pid_t host_cached_pid;
static void host_forgotten_pid(void) { host_cached_pid = 0; }
static pid_t host_pid(void) {
  if (host_cached_pid == 0) host_cached_pid = getpid();
  return host_cached_pid;
}

/* The php-fpm pool of this worker, from the process title php-fpm gives its workers
 * ("php-fpm: pool NAME"); "" under other servers. Read once per process. */
static const char *host_pool_name(void) {
  const pid_t pid = host_pid();
  if (host_pool_pid == pid) return host_pool;
  host_pool_pid = pid;
  host_pool[0] = '\0';
  if (sapi_module.name == NULL || strcmp(sapi_module.name, "fpm-fcgi") != 0) return host_pool;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return host_pool;
  char title[256];
  const ssize_t n = read(fd, title, sizeof title - 1);
  close(fd);
  if (n <= 0) return host_pool;
  title[n] = '\0';
  static const char prefix[] = "php-fpm: pool ";
  if (strncmp(title, prefix, sizeof prefix - 1) == 0) {
    snprintf(host_pool, sizeof host_pool, "%s", title + sizeof prefix - 1);
    /* The title may be padded with spaces up to the length of the original command line. */
    for (size_t len = strlen(host_pool); len > 0 && host_pool[len - 1] == ' '; len--) host_pool[len - 1] = '\0';
  }
  return host_pool;
}

static void host_audit_close(void) {
  if (host_audit_fd >= 0) close(host_audit_fd);
  if (host_audit_syslog) closelog();
  host_audit_fd = -1;
  host_audit_syslog = 0;
  host_free_string(&host_audit_target);
}

/* Makes the audit log of the request's policy ready: the file is opened once per process (a
 * descriptor inherited from the master is not used) and again only when the setting changes. */
static void host_audit_open(void) {
  const char *target = host_req.audit_log;
  const pid_t pid = host_pid();
  if (host_audit_pid == pid && host_same(target, host_audit_target)) return;
  host_audit_close();
  host_audit_pid = pid;
  if (target == NULL) return;
  host_audit_target = pestrdup(target, 1);
  if (strcmp(target, "syslog") == 0) {
    openlog("vrex", LOG_PID, LOG_AUTHPRIV);
    host_audit_syslog = 1;
    return;
  }
  host_audit_fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (host_audit_fd < 0) {
    php_error_docref(NULL, E_WARNING, "vrex: cannot open the audit log %s: %s", target, strerror(errno));
  }
}

/* Appends text as a JSON string: quotes, backslashes and control bytes escaped; well-formed UTF-8
 * kept; any other byte written as the code point of the same value (\u00XX), so the line is always
 * valid JSON. At most HOST_AUDIT_FIELD_CAP bytes of text are taken. */
static void host_json_string(smart_str *out, const char *text) {
  static const char hex[] = "0123456789abcdef";
  smart_str_appendc(out, '"');
  const unsigned char *p = (const unsigned char *)(text != NULL ? text : "");
  size_t len = strnlen((const char *)p, HOST_AUDIT_FIELD_CAP);
  for (size_t i = 0; i < len;) {
    const unsigned char c = p[i];
    size_t seq = 0;
    if (c >= 0x80) {
      /* Length of a well-formed UTF-8 sequence starting here (no overlongs, no surrogates), or 0. */
      if (c >= 0xC2 && c <= 0xDF) seq = 2;
      else if (c >= 0xE0 && c <= 0xEF) seq = 3;
      else if (c >= 0xF0 && c <= 0xF4) seq = 4;
      if (seq != 0 && i + seq <= len) {
        for (size_t k = 1; k < seq; k++) {
          if ((p[i + k] & 0xC0) != 0x80) seq = 0;
        }
        if (seq >= 3) {
          const unsigned char d = p[i + 1];
          if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) seq = 0;
        }
      } else {
        seq = 0;
      }
      if (seq != 0) {
        smart_str_appendl(out, (const char *)p + i, seq);
        i += seq;
        continue;
      }
    }
    switch (c) {
      case '"': smart_str_appendl(out, "\\\"", 2); break;
      case '\\': smart_str_appendl(out, "\\\\", 2); break;
      case '\n': smart_str_appendl(out, "\\n", 2); break;
      case '\r': smart_str_appendl(out, "\\r", 2); break;
      case '\t': smart_str_appendl(out, "\\t", 2); break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          smart_str_appendl(out, u, sizeof u);
        } else {
          smart_str_appendc(out, (char)c);
        }
    }
    i++;
  }
  smart_str_appendc(out, '"');
}

static void host_json_field(smart_str *out, const char *name, const char *text) {
  smart_str_appendc(out, ',');
  host_json_string(out, name);
  smart_str_appendc(out, ':');
  host_json_string(out, text);
}

static void host_json_number(smart_str *out, const char *name, zend_long value) {
  smart_str_appendc(out, ',');
  host_json_string(out, name);
  smart_str_appendc(out, ':');
  smart_str_append_long(out, value);
}

static const char *host_action_word(int action) {
  return action == HOST_ACTION_BLOCK ? "block" : action == HOST_ACTION_LOG ? "log" : "none";
}

/* One audit record per match, acted on or not, whatever error_reporting or "@" say: one JSON
 * object per line, written with one write() to a file opened with O_APPEND, or to syslog. */
static void host_audit(const char *function, const check_result *result, const char *recognizer, int action) {
  if (host_audit_fd < 0 && !host_audit_syslog) return;
  struct timeval now;
  gettimeofday(&now, NULL);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[48];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (long)now.tv_usec);

  const int in_code = EG(current_execute_data) != NULL && zend_is_executing();
  smart_str line = {0};
  smart_str_appends(&line, "{\"time\":");
  host_json_string(&line, stamp);
  host_json_number(&line, "pid", (zend_long)host_pid());
  host_json_field(&line, "pool", host_pool_name());
  host_json_field(&line, "script", in_code ? zend_get_executed_filename() : SG(request_info).path_translated);
  host_json_number(&line, "line", in_code ? (zend_long)zend_get_executed_lineno() : 0);
  /* The request line's URI as the web server passed it (php-fpm's request_uri is the script's). */
  char *uri = sapi_getenv("REQUEST_URI", sizeof "REQUEST_URI" - 1);
  host_json_field(&line, "uri", uri != NULL ? uri : SG(request_info).request_uri);
  if (uri != NULL) efree(uri);
  host_json_field(&line, "function", function);
  host_json_number(&line, "rule_id", result != NULL ? (zend_long)result->chain_id : 0);
  host_json_field(&line, "rule_name", result != NULL ? result->rule_name : NULL);
  host_json_field(&line, "recognizer", recognizer);
  host_json_field(&line, "action", host_action_word(action));
  smart_str_appendc(&line, '}');
  if (host_audit_syslog) {
    smart_str_0(&line);
    syslog(LOG_WARNING, "%s", ZSTR_VAL(line.s));
  } else {
    smart_str_appendc(&line, '\n');
    /* One write of the whole line: O_APPEND keeps lines of concurrent workers whole. */
    const ssize_t written = write(host_audit_fd, ZSTR_VAL(line.s), ZSTR_LEN(line.s));
    (void)written;
  }
  smart_str_free(&line);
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

/* Makes the executing file the engine's current script, through the host's own copy of its name. */
static void host_set_script(const char *name) {
  if (name == NULL || name[0] == '[') return; /* "[no active file]": outside user code */
  if (strcmp(name, host_script) == 0) return;
  snprintf(host_script, sizeof host_script, "%s", name);
  vrex_set_cur_php_fname(host_script, NULL, 0);
}

/* One debug-log line per match: what was called, what matched and what the host did about it. */
static void host_log_match(const char *function, const check_result *result, int action) {
  host_audit(function, result, result->message != NULL ? result->message : "", action);
  if (host_req.debug_log == NULL) return;
  vrex_write_debug_log(host_req.debug_log, VREX_LOG_LINE, "MATCH %s rule=%d recognizer=%d action=%s", function,
                       (int)result->chain_id, (int)result->recognizer, host_action_word(action));
}

/* The warning of "log" mode; inside a hooked call PHP puts the function's name in front. */
static void host_act_warning(const char *where, const check_result *result) {
  if (!host_req.warning) return;
  php_error_docref(NULL, E_WARNING, "vrex: rule %d \"%s\" matched%s (%s)", (int)result->chain_id,
                   result->rule_name != NULL ? result->rule_name : "", where,
                   result->message != NULL ? result->message : "");
}

/* Refuses a call: by default a fatal error, which ends the request (no catch, no error handler
 * reaches it); with vrex.block_action=exception a VrexBlockedException. reason says by what, e.g.
 * 'rule 1001 "name" (Common recognizer)'. Returns 0 (refused) when the exception is thrown. */
static int host_refuse(const char *what, zend_long code, const char *reason) {
  if (host_req.block_fatal) {
    host_request_refused = 1;
    php_error_docref(NULL, E_ERROR, "vrex: %s refused by %s", what, reason);
    return 0; /* not reached: E_ERROR ends the request */
  }
  zend_throw_exception_ex(host_blocked_ce, code, "vrex: %s refused by %s", what, reason);
  return 0;
}

/* The message naming where the database was looked for, for the start-up warning and refusals:
 * the install the data directory's link ".vrex-current" names, or the data directory itself. */
static void host_describe_missing_database(char *out, size_t size) {
  const char *dir = vrex_get_data_dir();
  char link[4096], target[1024], where[6000];
  snprintf(link, sizeof link, "%s.vrex-current", dir);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    snprintf(where, sizeof where, "%s.vrex-current/ (the current install, %s)", dir, target);
  } else {
    snprintf(where, sizeof where, "%s", dir);
  }
  snprintf(out, size,
           "cannot load the rules database (code %d) from the data directory %s: tried .rules.v2, "
           "sigs/PA_RULES_VERSION/.rules.v2, sigs/PA_RULES_VERSION/.rules and .rules (with its .rulesdump twin) "
           "in %s",
           host_load_code, dir, where);
}

/* A hooked call while no database is loaded: fail-open lets it run; fail-closed refuses the
 * functions of the fail-closed list. Returns 1 when the call may go ahead. */
static int host_check_without_database(const host_hook *hook) {
  if (!host_req.fail_closed || !hook->fail_closed) return 1;
  host_audit(hook->name, NULL, "fail-closed: no rules database", HOST_ACTION_BLOCK);
  char missing[2048], reason[2100];
  host_describe_missing_database(missing, sizeof missing);
  snprintf(reason, sizeof reason, "fail-closed mode: %s", missing);
  return host_refuse(hook->name, 0, reason);
}

/* Runs the check for one hooked call whose arguments are already recorded. Returns 1 when the call
 * may go ahead, 0 when it is refused (an exception is then pending, or the request has ended). */
static int host_check_call(const host_hook *hook) {
  if (hook->letter != 0) {
    vrex_queue_buffer_add(hook->letter);
  } else {
    vrex_queue_buffer_anyop();
  }
  host_set_script(zend_get_executed_filename());

  /* The flow is the engine's own writable buffer: a check may upper-case its newest code. */
  char *flow = (char *)vrex_queue_buffer_string();
  const uint64_t flow_length = vrex_queue_buffer_string_len();
  const int key = hook->letter;
  check_result result;
  /* A parameter pattern of the logging kind switches the mode on for the call that matched it. */
  vrex_reset_logger_rce();
  if (hook->record != NULL && vrex_get_database_version() == 1) {
    vrex_pd_database_check(&result, hook->record, flow, flow_length, 0, host_req.min_level, key);
  } else {
    if (hook->letter != 0 && hook->param_flags != 0 && flow != NULL) {
      vrex_param_check(flow, NULL, hook->param_flags);
    }
    vrex_check_chain(NULL, &result, 0, hook->name, flow, flow_length, host_req.min_level, key);
  }
  if (result.result != 1 || result.recognizer == VREX_RECOGNIZER_LOG) return 1;

  const int action = vrex_result_action(&result, host_req.action);
  host_log_match(hook->name, &result, action);
  switch (action) {
    case HOST_ACTION_BLOCK: {
      char reason[512];
      snprintf(reason, sizeof reason, "rule %d \"%s\" (%s)", (int)result.chain_id,
               result.rule_name != NULL ? result.rule_name : "", result.message != NULL ? result.message : "");
      return host_refuse(hook->name, result.chain_id, reason);
    }
    case HOST_ACTION_LOG:
      host_act_warning("", &result);
      /* An error handler may have turned the warning into an exception. */
      return EG(exception) == NULL;
    default:
      return 1;
  }
}

/* Whether a hooked call may run: checked when the database wants it, refused after a refusal ended
 * the request, handled by the fail mode while no database is loaded. */
static int host_allow(const host_hook *hook) {
  if (host_request_refused) return 0;
  if (!host_database_loaded) return host_check_without_database(hook);
  return hook->active ? host_check_call(hook) : 1;
}

static ZEND_NAMED_FUNCTION(host_wrapper) {
  host_hook *hook = zend_hash_index_find_ptr(&host_hooks, (zend_ulong)(uintptr_t)execute_data->func);
  if (hook == NULL) return; /* cannot happen: only hooked functions get this handler */
  if (host_database_loaded && hook->active) {
    host_record_params(ZEND_CALL_ARG(execute_data, 1), ZEND_CALL_NUM_ARGS(execute_data));
  }
  if (host_allow(hook)) {
    hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
  } else if (!EG(exception)) {
    RETVAL_FALSE;
  }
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
  if (host_include_or_eval_kind() == ZEND_EVAL) {
    if (host_database_loaded && host_eval_hook.active) {
      zval code;
      ZVAL_STR(&code, source);
      host_record_params(&code, 1);
    }
    if (!host_allow(&host_eval_hook)) return NULL;
  }
  return host_original_compile_string(source, filename, position);
}

static zend_op_array *host_compile_file(zend_file_handle *file_handle, int type) {
  const uint32_t kind = host_include_or_eval_kind();
  for (size_t i = 0; kind != 0 && i < HOST_INCLUDE_KINDS; i++) {
    host_hook *hook = &host_include_hooks[i];
    if ((uint32_t)host_include_kinds[i].kind != kind) continue;
    if (host_database_loaded && hook->active) {
      zval path;
      ZVAL_STR(&path, file_handle->filename);
      host_record_params(&path, 1);
    }
    if (!host_allow(hook)) return NULL;
    break;
  }
  return host_original_compile_file(file_handle, type);
}

/* ---- Hooking ---- */

static void host_fill_hook(host_hook *hook, const char *name, int letter, int param_flags, const pd_function *record) {
  snprintf(hook->name, sizeof hook->name, "%s", name);
  hook->letter = letter;
  hook->param_flags = param_flags;
  hook->record = record;
  hook->active = 1;
  hook->pass = host_hook_pass;
}

/* Wraps the handler of the internal function name (once); NULL when this PHP has no such function. */
static host_hook *host_wrap(const char *name) {
  zend_function *function = zend_hash_str_find_ptr_lc(CG(function_table), name, strlen(name));
  if (function == NULL || function->type != ZEND_INTERNAL_FUNCTION) return NULL;
  const zend_ulong slot = (zend_ulong)(uintptr_t)function;
  host_hook *hook = zend_hash_index_find_ptr(&host_hooks, slot);
  if (hook != NULL) return hook;
  hook = pecalloc(1, sizeof *hook, 1);
  snprintf(hook->name, sizeof hook->name, "%s", name);
  hook->function = function;
  hook->original = function->internal_function.handler;
  zend_hash_index_add_new_ptr(&host_hooks, slot, hook);
  function->internal_function.handler = host_wrapper;
  return hook;
}

/* Called by vrex_func_foreach for every function the database wants to see. A function reported
 * twice in one pass keeps its first record (the second generation reports the read-mode record
 * first). */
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

  host_hook *hook = NULL;
  if (strcmp(name, "eval") == 0) {
    hook = &host_eval_hook;
  } else {
    for (size_t i = 0; i < HOST_INCLUDE_KINDS && hook == NULL; i++) {
      if (strcmp(name, host_include_kinds[i].name) == 0) hook = &host_include_hooks[i];
    }
  }
  if (hook == NULL) hook = host_wrap(name);
  if (hook == NULL || hook->pass == host_hook_pass) return; /* not in this PHP, or reported before */
  host_fill_hook(hook, name, letter, param_flags, record);
}

/* Takes the hooked set from the database now loaded: what it names is checked with its current
 * records, what it no longer names runs unchecked. Records of an earlier database are dropped. */
static void host_rehook(void) {
  host_hook_pass++;
  host_hook *hook;
  ZEND_HASH_FOREACH_PTR(&host_hooks, hook) {
    hook->active = 0;
    hook->record = NULL;
  }
  ZEND_HASH_FOREACH_END();
  host_eval_hook.active = 0;
  host_eval_hook.record = NULL;
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    host_include_hooks[i].active = 0;
    host_include_hooks[i].record = NULL;
  }
  if (host_database_loaded) vrex_func_foreach(host_hook_function);
}

static void host_hook_dtor(zval *entry) {
  host_hook *hook = Z_PTR_P(entry);
  if (hook->function != NULL) hook->function->internal_function.handler = hook->original;
  pefree(hook, 1);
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
  if (host_hooks_ready) {
    zend_hash_destroy(&host_hooks);
    host_hooks_ready = 0;
  }
}

/* The compiler hooks go in after every extension has started, so that they sit in front of an
 * opcode cache's own compile hook and see includes of cached files too. */
static zend_result host_post_startup(void) {
  if (host_original_post_startup != NULL && host_original_post_startup() != SUCCESS) return FAILURE;
  host_original_compile_string = zend_compile_string;
  zend_compile_string = host_compile_string;
  host_original_compile_file = zend_compile_file;
  zend_compile_file = host_compile_file;
  return SUCCESS;
}

/* ---- Loading and reloading ---- */

static load_options host_options(const char *application) {
  load_options options = {NULL, application};
  return options;
}

/* Loads the installed database for application (NULL: the default whitelist) and hooks what it
 * names; on failure nothing is loaded and the fail mode applies. */
static int host_load(const char *application) {
  load_options options = host_options(application);
  host_load_code = vrex_make_global_copy(&options);
  host_database_loaded = host_load_code == 0;
  host_free_string(&host_loaded_application);
  host_loaded_application = host_strdup_or_null(application);
  if (host_database_loaded) {
    vrex_set_malware_directory_config(host_malware_dir);
    vrex_set_exclude_list_opt(host_exclude_list);
    vrex_load_exclude_list("");
  }
  if (host_hooks_ready) host_rehook();
  return host_database_loaded;
}

static void host_release(void) {
  vrex_free_queue();
  vrex_free_global_copy();
  /* The exclude list goes with the install: the next load reads the new install's list whatever
   * its modification time. */
  vrex_free_exclude_list();
  memset(&stat_rgx_time, 0, sizeof stat_rgx_time);
  /* The release forgets the script's whitelist entry: the next request sets its script anew. */
  vrex_free_cur_php_fname();
  host_script[0] = '\0';
  host_database_loaded = 0;
}

/* Whether the install now in place would load: tried in a child process, so that a damaged install
 * never replaces the database this worker holds. */
static int host_install_loads(const char *application) {
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    load_options options = host_options(application);
    _exit(vrex_make_global_copy(&options) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Between requests: takes a new install when one is in place and loads, and the whitelist of the
 * pool's application. An install that does not load leaves the current database in use. */
static void host_reload_if_needed(void) {
  const int other_application = !host_same(host_req.application, host_loaded_application);
  int install_changed = 0;
  if (host_req.reload_interval > 0) {
    const double now = host_monotonic_seconds();
    if (now >= host_next_install_check) {
      host_next_install_check = now + (double)host_req.reload_interval;
      install_changed = !host_database_loaded || vrex_install_changed() != 0;
    }
  }
  if (!install_changed && !other_application) return;
  if (host_database_loaded && !host_install_loads(host_req.application)) return;
  host_release();
  host_load(host_req.application);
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
  if (!host_hooks_ready) return;
  host_hook *hook;
  ZEND_HASH_FOREACH_PTR(&host_hooks, hook) {
    if (!hook->active) continue;
    char letter[2] = {(char)hook->letter, '\0'};
    add_assoc_string(return_value, hook->name, letter);
  }
  ZEND_HASH_FOREACH_END();
  host_hook *constructs[1 + HOST_INCLUDE_KINDS] = {&host_eval_hook};
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) constructs[1 + i] = &host_include_hooks[i];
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
  REGISTER_INI_ENTRIES();
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "VrexBlockedException", NULL);
  host_blocked_ce = zend_register_internal_class_ex(&ce, zend_ce_exception);

  pthread_atfork(NULL, NULL, host_forgotten_pid);
  host_malware_dir = host_strdup_or_null(INI_STR("vrex.malware_dir"));
  host_exclude_list = INI_BOOL("vrex.exclude_list");

  snprintf(host_eval_hook.name, sizeof host_eval_hook.name, "eval");
  host_eval_hook.fail_closed = 1;
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    snprintf(host_include_hooks[i].name, sizeof host_include_hooks[i].name, "%s", host_include_kinds[i].name);
  }
  zend_hash_init(&host_hooks, 32, NULL, host_hook_dtor, 1);
  host_hooks_ready = 1;
  for (size_t i = 0; i < sizeof host_fail_closed_functions / sizeof host_fail_closed_functions[0]; i++) {
    host_hook *hook = host_wrap(host_fail_closed_functions[i]);
    if (hook != NULL) hook->fail_closed = 1;
  }
  host_original_post_startup = zend_post_startup_cb;
  zend_post_startup_cb = host_post_startup;

  if (!host_load(host_req.application)) {
    char message[2048];
    host_describe_missing_database(message, sizeof message);
    php_error_docref(NULL, E_CORE_WARNING, "vrex: %s; %s", message,
                     host_req.fail_closed ? "fail-closed: the fail-closed functions are refused"
                                          : "fail-open: scripts run unprotected");
  }
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(vrex_host) {
  host_unhook_all();
  if (host_database_loaded) {
    host_release();
    vrex_free_wl_buffer();
    vrex_set_malware_directory_config(NULL);
  }
  host_audit_close();
  host_free_string(&host_malware_dir);
  host_free_string(&host_loaded_application);
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

PHP_RINIT_FUNCTION(vrex_host) {
  host_request_refused = 0;
  host_audit_open();
  host_reload_if_needed();
  if (!host_database_loaded) return SUCCESS;
  vrex_queue_buffer_init(host_req.repeat_window);
  /* The engine's checks do not read the server environment and this host has no use for it (the
   * audit log asks the SAPI for the request URI): it stays empty. Collecting it would also cost a
   * read of /proc/self/environ per request under php-fpm, which empties the process environment. */
  vrex_init_global_server_no_env();
  vrex_packets_stats_rinit();
  vrex_reset_logger_rce();

  /* The request's script is the current one from the start: request-start rules look at its name. */
  const char *path = SG(request_info).path_translated;
  host_set_script(path);
  check_result result;
  vrex_check_chain_rinit(&result, 0, host_req.min_level, 0, path != NULL ? path : "");
  if (result.result != 1 || result.recognizer == VREX_RECOGNIZER_LOG) return SUCCESS;
  const int action = vrex_result_action(&result, host_req.action);
  host_log_match("request start", &result, action);
  switch (action) {
    case HOST_ACTION_BLOCK:
      /* No script runs yet: a fatal error here ends the request before its first line. */
      host_request_refused = 1;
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
  /* The current script stays set (in the host's own buffer): the next request of the same script
   * finds it in place, with its whitelist entry and per-script rules; another script replaces it. */
  if (!host_database_loaded) return SUCCESS;
  vrex_free_func_params_new();
  vrex_clean_global_server();
  return SUCCESS;
}

PHP_MINFO_FUNCTION(vrex_host) {
  php_info_print_table_start();
  php_info_print_table_row(2, "vrex host", VREX_HOST_VERSION);
  php_info_print_table_row(2, "data directory", vrex_get_data_dir());
  php_info_print_table_row(2, "rules database", host_database_loaded ? vrex_get_current_db_path() : "not loaded");
  php_info_print_table_row(2, "database generation",
                           !host_database_loaded ? "-" : vrex_get_database_version() == 1 ? "second" : "first");
  php_info_print_table_row(2, "mode", host_req.action == HOST_ACTION_BLOCK ? "block" : "log");
  char count[32];
  unsigned hooked = 0;
  if (host_hooks_ready) {
    host_hook *hook;
    ZEND_HASH_FOREACH_PTR(&host_hooks, hook) { hooked += hook->active != 0; }
    ZEND_HASH_FOREACH_END();
  }
  hooked += host_eval_hook.active != 0;
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) hooked += host_include_hooks[i].active != 0;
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
