/* Checking one hooked call (its flow letter, arguments and script) and acting on the verdict;
 * the include/eval hook at the include/eval opcode. */
#include "php_vrex.h"

#include <unistd.h>

static user_opcode_handler_t host_previous_include_handler;
static int host_include_handler_set;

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
    host_php_error(E_ERROR, what, "vrex: %s refused by %s", what, reason);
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
  const uint64_t started = host_metrics_clock();
  if (hook->record != NULL && vrex_get_database_version() == 1) {
    vrex_pd_database_check(&result, hook->record, flow, flow_length, 0, host.req.min_level, key);
  } else {
    if (hook->letter != 0 && hook->param_flags != 0 && flow != NULL) {
      vrex_param_check(flow, NULL, hook->param_flags);
    }
    vrex_check_chain(NULL, &result, 0, hook->name, flow, flow_length, host.req.min_level, key);
  }
  const int matched = result.result == 1 && result.recognizer != VREX_RECOGNIZER_LOG;
  const int action = matched ? vrex_result_action(&result, host.req.action) : -1;
  host_metrics_checked(started, &result, action);
  if (!matched) return 1;
  host_log_match(hook->name, &result, action);
  switch (action) {
    case HOST_ACTION_BLOCK: {
      char reason[512];
      snprintf(reason, sizeof reason, "rule %d \"%s\" (%s)", (int)result.chain_id,
               result.rule_name != NULL ? result.rule_name : "", result.message != NULL ? result.message : "");
      return host_refuse(hook->name, result.chain_id, reason);
    }
    case HOST_ACTION_LOG:
      /* The warning runs no application code, so nothing can stop the call here. */
      host_act_warning(hook->name, &result);
      return 1;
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

/* The construct an include/eval opline runs. */
static host_hook *host_construct_hook(const zend_op *opline) {
  if (opline->extended_value == ZEND_EVAL) return &host.eval_hook;
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    if ((uint32_t)host_include_kinds[i].kind == opline->extended_value) return &host.include_hooks[i];
  }
  return NULL;
}

/* Every include and eval of user code runs this handler when it executes, whatever opcache holds:
 * the opcode's handler is chosen when a script is compiled and this one is set at module start, so
 * scripts from opcache's shared memory, its file cache (whose system id covers the user opcode
 * handlers in place) and preloaded ones dispatch here too, every time. The operand is the
 * parameter: the code, or the file name as given (the resolved path for the _once kinds, as PHP
 * resolves it). A refused include or eval does not run: it throws, ends the request, or yields false
 * after an earlier refusal ended it. */
static int host_include_or_eval(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  host_hook *hook = host_construct_hook(opline);
  zval *operand = NULL;
  if (hook != NULL && host.database_loaded && hook->active) {
    operand = zend_get_zval_ptr(opline, opline->op1_type, &opline->op1, execute_data);
    zval value;
    ZVAL_EMPTY_STRING(&value);
    zend_string *resolved = NULL;
    if (operand != NULL && Z_TYPE_P(operand) != IS_UNDEF) {
      zval *given = operand;
      ZVAL_DEREF(given);
      ZVAL_COPY_VALUE(&value, given);
      if (Z_TYPE_P(given) == IS_STRING &&
          (opline->extended_value == ZEND_INCLUDE_ONCE || opline->extended_value == ZEND_REQUIRE_ONCE)) {
        resolved = zend_resolve_path(Z_STR_P(given));
        if (resolved != NULL) ZVAL_STR(&value, resolved);
      }
    }
    host_record_params(hook, &value, 1);
    if (resolved != NULL) zend_string_release(resolved);
  }
  if (hook != NULL && !host_allow(hook)) {
    if (operand == NULL) operand = zend_get_zval_ptr(opline, opline->op1_type, &opline->op1, execute_data);
    if ((opline->op1_type & (IS_TMP_VAR | IS_VAR)) && operand != NULL) zval_ptr_dtor_nogc(operand);
    /* A thrown refusal has moved the opline to the exception handler, which releases the result
     * as the opcode's own handler leaves it (undefined); else the construct yields false. */
    if (EG(exception) != NULL) {
      if (opline->result_type != IS_UNUSED) ZVAL_UNDEF(EX_VAR(opline->result.var));
    } else {
      if (opline->result_type != IS_UNUSED) ZVAL_FALSE(EX_VAR(opline->result.var));
      EX(opline) = opline + 1;
    }
    return ZEND_USER_OPCODE_CONTINUE;
  }
  return host_previous_include_handler != NULL ? host_previous_include_handler(execute_data) : ZEND_USER_OPCODE_DISPATCH;
}

void host_include_hook_install(void) {
  host_previous_include_handler = zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL);
  host_include_handler_set = zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, host_include_or_eval) == SUCCESS;
}

void host_include_hook_remove(void) {
  if (host_include_handler_set) zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, host_previous_include_handler);
  host_include_handler_set = 0;
}
