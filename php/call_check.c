/* Checking one hooked call (its flow letter, arguments and script) and acting on the verdict;
 * the include/eval hook in the compiler. */
#include "php_vrex.h"

#include <unistd.h>

static zend_op_array *(*host_original_compile_string)(zend_string *source, const char *filename,
                                                      zend_compile_position position);
static zend_op_array *(*host_original_compile_file)(zend_file_handle *file_handle, int type);

/* Makes the executing file the engine's current script, through the host's own copy of its name. */
void host_set_script(const char *name) {
  if (name == NULL || name[0] == '[') return; /* "[no active file]": outside user code */
  if (strcmp(name, host.script) == 0) return;
  snprintf(host.script, sizeof host.script, "%s", name);
  vrex_set_cur_php_fname(host.script, NULL, 0);
}

/* Refuses a call: by default a fatal error, which ends the request (no catch, no error handler
 * reaches it); with vrex.block_action=exception a VrexBlockedException. reason says by what, e.g.
 * 'rule 1001 "name" (Common recognizer)'. Returns 0 (refused) when the exception is thrown. */
int host_refuse(const char *what, zend_long code, const char *reason) {
  if (host.req.block_fatal) {
    host.request_refused = 1;
    php_error_docref(NULL, E_ERROR, "vrex: %s refused by %s", what, reason);
    return 0; /* not reached: E_ERROR ends the request */
  }
  zend_throw_exception_ex(host.blocked_ce, code, "vrex: %s refused by %s", what, reason);
  return 0;
}

/* The message naming where the database was looked for, for the start-up warning and refusals:
 * the install the data directory's link ".vrex-current" names, or the data directory itself. */
void host_describe_missing_database(char *out, size_t size) {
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
           host.load_code, dir, where);
}

/* A hooked call while no database is loaded: fail-open lets it run; fail-closed refuses the
 * functions of the fail-closed list. Returns 1 when the call may go ahead. */
static int host_check_without_database(const host_hook *hook) {
  if (!host.req.fail_closed || !hook->fail_closed) return 1;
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
    vrex_pd_database_check(&result, hook->record, flow, flow_length, 0, host.req.min_level, key);
  } else {
    if (hook->letter != 0 && hook->param_flags != 0 && flow != NULL) {
      vrex_param_check(flow, NULL, hook->param_flags);
    }
    vrex_check_chain(NULL, &result, 0, hook->name, flow, flow_length, host.req.min_level, key);
  }
  if (result.result != 1 || result.recognizer == VREX_RECOGNIZER_LOG) return 1;

  const int action = vrex_result_action(&result, host.req.action);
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
int host_allow(const host_hook *hook) {
  if (host.request_refused) return 0;
  if (!host.database_loaded) return host_check_without_database(hook);
  return hook->active ? host_check_call(hook) : 1;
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
    if (host.database_loaded && host.eval_hook.active) {
      zval code;
      ZVAL_STR(&code, source);
      host_record_params(&code, 1);
    }
    if (!host_allow(&host.eval_hook)) return NULL;
  }
  return host_original_compile_string(source, filename, position);
}

static zend_op_array *host_compile_file(zend_file_handle *file_handle, int type) {
  const uint32_t kind = host_include_or_eval_kind();
  for (size_t i = 0; kind != 0 && i < HOST_INCLUDE_KINDS; i++) {
    host_hook *hook = &host.include_hooks[i];
    if ((uint32_t)host_include_kinds[i].kind != kind) continue;
    if (host.database_loaded && hook->active) {
      zval path;
      ZVAL_STR(&path, file_handle->filename);
      host_record_params(&path, 1);
    }
    if (!host_allow(hook)) return NULL;
    break;
  }
  return host_original_compile_file(file_handle, type);
}

/* The compiler hooks go in after every extension has started, so that they sit in front of an
 * opcode cache's own compile hook and see includes of cached files too. */
void host_include_hooks_install(void) {
  host_original_compile_string = zend_compile_string;
  zend_compile_string = host_compile_string;
  host_original_compile_file = zend_compile_file;
  zend_compile_file = host_compile_file;
}

void host_include_hooks_remove(void) {
  if (host_original_compile_string != NULL) {
    zend_compile_string = host_original_compile_string;
    host_original_compile_string = NULL;
  }
  if (host_original_compile_file != NULL) {
    zend_compile_file = host_original_compile_file;
    host_original_compile_file = NULL;
  }
}
