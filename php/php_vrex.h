/* Private header of the vrex_host extension: the state the files share and the functions they call
 * in each other. The engine keeps its state per process and unlocked, so the extension is for
 * non-thread-safe PHP builds, where a process serves one request at a time. */
#ifndef PHP_VREX_H
#define PHP_VREX_H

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

/* Copies of a hooked method in internal subclasses made before it was hooked, wrapped as well. */
#define HOST_HOOK_COPIES 8

typedef struct host_hook {
  zend_function *function;   /* the wrapped internal function; NULL for the language constructs */
  zif_handler original;      /* its own handler */
  zend_function *copies[HOST_HOOK_COPIES]; /* inherited copies of a method with the same handler */
  uint32_t compile_time_eval; /* ZEND_ACC_COMPILE_TIME_EVAL as it was, cleared while hooked */
  const pd_function *record; /* the function's second-generation record, or NULL */
  char name[64];             /* the name the engine reported, as the checks want it */
  int letter;                /* flow code; 0 when the function has none */
  int param_flags;           /* first generation: parameter flags of the letter entry */
  int active;                /* the loaded database wants this function checked */
  int fail_closed;           /* refused in fail-closed mode while no database is loaded */
  int command_arg;           /* argument read in the command form when an array, or -1 */
  int headers_arg;           /* argument read in the headers form when an array, or -1 */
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

/* The language constructs that run code, hooked at the include/eval opcode: eval, and the four file
 * inclusions by the include opcode's kind (include, include_once, require, require_once). */
#define HOST_INCLUDE_KINDS 4
extern const struct host_include_kind {
  const char *name;
  int kind;
} host_include_kinds[HOST_INCLUDE_KINDS];

typedef struct host_state {
  host_policy req;
  /* Global settings, read once at module start. */
  char *malware_dir; /* kept alive for the engine, which keeps the reference */
  int exclude_list;

  int database_loaded;
  char *loaded_application; /* the application the loaded whitelist is for; NULL: default */
  int load_code;            /* the last load's code */
  double next_install_check;
  int loads;                /* loads made by this process and the master before it */
  int generation;           /* generation in use after the last load (0: none) */
  int reported_generation;  /* generation the last load report of this process told */
  const char *report_when;  /* "start" or "reload": the load whose report the next request writes; NULL: none */
  char *refused_install;    /* the install link's target whose refusal was reported last */
  /* Global metrics settings. */
  char *metrics_dir;
  zend_long metrics_interval;

  /* Hook records by the address of the wrapped function (persistent table). */
  HashTable hooks;
  int hooks_ready;
  unsigned hook_pass;
  host_hook eval_hook;
  host_hook include_hooks[HOST_INCLUDE_KINDS];
  zend_class_entry *blocked_ce;

  /* The request's own copy of the executing script's name: the engine is handed this buffer, never
   * a string of PHP's, whose storage another request may reuse with other contents. */
  char script[4096];
  /* Set when a refusal ended the request: later hooked calls (shutdown functions, destructors) do
   * not run. */
  int request_refused;
} host_state;

extern host_state host;

/* module.c */
char *host_strdup_or_null(const char *text);
void host_free_string(char **text);
int host_same(const char *a, const char *b);

/* settings.c */
void host_settings_register(int type, int module_number);
void host_settings_unregister(int type, int module_number);

/* audit_log.c */
pid_t host_pid(void);
void host_forgotten_pid(void);
/* PHP's log only (not the page, not error handlers): printf-style. */
void host_report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void host_audit_open(void);
void host_audit_close(void);
const char *host_action_word(int action);
void host_audit(const char *function, const check_result *result, const char *recognizer, int action);
void host_audit_generation(const char *when, int previous, int generation);
void host_audit_refused(const char *when, const char *file, const char *reason);
void host_log_match(const char *function, const check_result *result, int action);
void host_php_error(int type, const char *function, const char *format, ...) ZEND_ATTRIBUTE_FORMAT(printf, 3, 4);
void host_act_warning(const char *function, const check_result *result);

/* args.c */
void host_record_params(const host_hook *hook, zval *args, uint32_t count);

/* call_check.c */
void host_set_script(const char *name);
int host_refuse(const char *what, zend_long code, const char *reason);
void host_describe_missing_database(char *out, size_t size);
int host_allow(const host_hook *hook);
void host_include_hook_install(void);
void host_include_hook_remove(void);

/* hooks.c */
int host_hooks_init(void);
host_hook *host_wrap(const char *name);
void host_rehook(void);
void host_unhook_all(void);
ZEND_NAMED_FUNCTION(host_wrapper);

/* reload.c */
double host_monotonic_seconds(void);
int host_load(const char *application);
void host_load_report_pending(void);
void host_release(void);
void host_reload_if_needed(void);

/* metrics.c */
void host_metrics_start(void);
void host_metrics_request_start(void);
void host_metrics_shutdown(void);
uint64_t host_metrics_clock(void);
void host_metrics_checked(uint64_t start, const check_result *result, int action);
void host_metrics_load(int reload, int outcome);

/* The loaded install's digest ("" when unknown). */
static inline const char *host_install_digest(void) {
  const char *digest = vrex_install_digest();
  return digest != NULL ? digest : "";
}

#endif
