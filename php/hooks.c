/* Hooking the functions the database names: wrapping their handlers, finding the hook of a
 * call, taking the hooked set from a newly loaded database, and putting the handlers back.
 *
 * A hooked function's record carries its hook in a reserved slot of the record. Every copy PHP
 * makes of the record keeps it: the closures of first-class callable syntax,
 * Closure::fromCallable and ReflectionFunction::getClosure (which call through their own copy),
 * their bound and cloned copies, and a method's copy in a class that inherits it. So the wrapper
 * finds the hook however the function is called. */
#include "php_vrex.h"

#include "zend_extensions.h"

static int host_slot = -1; /* the reserved slot of a function record that holds its hook */

static void host_fill_hook(host_hook *hook, const char *name, int letter, int param_flags, const pd_function *record) {
  snprintf(hook->name, sizeof hook->name, "%s", name);
  hook->letter = letter;
  hook->param_flags = param_flags;
  hook->record = record;
  hook->active = 1;
  hook->pass = host.hook_pass;
}

/* The internal function or method ("Class::method", of an internal class) name; NULL when this
 * PHP has none. */
static zend_function *host_find(const char *name, zend_class_entry **scope) {
  const char *colons = strstr(name, "::");
  *scope = NULL;
  if (colons == NULL) return zend_hash_str_find_ptr_lc(CG(function_table), name, strlen(name));
  zend_class_entry *ce = zend_hash_str_find_ptr_lc(CG(class_table), name, (size_t)(colons - name));
  if (ce == NULL || ce->type != ZEND_INTERNAL_CLASS) return NULL;
  *scope = ce;
  return zend_hash_str_find_ptr_lc(&ce->function_table, colons + 2, strlen(colons + 2));
}

static void host_wrap_record(host_hook *hook, zend_function *function) {
  function->internal_function.reserved[host_slot] = hook;
  function->internal_function.handler = host_wrapper;
  /* opcache's optimizer calls such functions on constant arguments when it compiles a script:
   * such a call would run once, at compile time, instead of in the requests, unchecked. */
  function->common.fn_flags &= ~ZEND_ACC_COMPILE_TIME_EVAL;
}

/* Internal subclasses got their own copy of a method when they were declared, before it was
 * hooked: the copies that still run the original handler are wrapped too. */
static void host_wrap_inherited(host_hook *hook, zend_class_entry *scope, const char *method) {
  zend_class_entry *ce;
  size_t n = 0;
  ZEND_HASH_FOREACH_PTR(CG(class_table), ce) {
    if (n == HOST_HOOK_COPIES) break;
    if (ce == scope || ce->type != ZEND_INTERNAL_CLASS || !instanceof_function(ce, scope)) continue;
    zend_function *copy = zend_hash_str_find_ptr_lc(&ce->function_table, method, strlen(method));
    if (copy == NULL || copy == hook->function || copy->type != ZEND_INTERNAL_FUNCTION ||
        copy->internal_function.handler != hook->original) {
      continue;
    }
    int seen = 0;
    for (size_t i = 0; i < n; i++) seen |= hook->copies[i] == copy;
    if (seen) continue;
    hook->copies[n++] = copy;
    host_wrap_record(hook, copy);
  }
  ZEND_HASH_FOREACH_END();
}

/* Wraps the handler of the internal function or method name (once); NULL when this PHP has none. */
host_hook *host_wrap(const char *name) {
  zend_class_entry *scope;
  zend_function *function = host_find(name, &scope);
  if (function == NULL || function->type != ZEND_INTERNAL_FUNCTION || host_slot < 0) return NULL;
  const zend_ulong key = (zend_ulong)(uintptr_t)function;
  host_hook *hook = zend_hash_index_find_ptr(&host.hooks, key);
  if (hook != NULL) return hook;
  hook = pecalloc(1, sizeof *hook, 1);
  snprintf(hook->name, sizeof hook->name, "%s", name);
  hook->function = function;
  hook->original = function->internal_function.handler;
  hook->compile_time_eval = function->common.fn_flags & ZEND_ACC_COMPILE_TIME_EVAL;
  /* Arrays of these arguments read in their own forms (see args.c). */
  hook->command_arg = strcmp(name, "proc_open") == 0 ? 0 : strcmp(name, "pcntl_exec") == 0 ? 1 : -1;
  hook->headers_arg = strcmp(name, "mail") == 0 ? 3 : -1;
  zend_hash_index_add_new_ptr(&host.hooks, key, hook);
  host_wrap_record(hook, function);
  if (scope != NULL) host_wrap_inherited(hook, scope, strstr(name, "::") + 2);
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
    hook = &host.eval_hook;
  } else {
    for (size_t i = 0; i < HOST_INCLUDE_KINDS && hook == NULL; i++) {
      if (strcmp(name, host_include_kinds[i].name) == 0) hook = &host.include_hooks[i];
    }
  }
  if (hook == NULL) hook = host_wrap(name);
  if (hook == NULL || hook->pass == host.hook_pass) return; /* not in this PHP, or reported before */
  host_fill_hook(hook, name, letter, param_flags, record);
}

/* Takes the hooked set from the database now loaded: what it names is checked with its current
 * records, what it no longer names runs unchecked. Records of an earlier database are dropped. */
void host_rehook(void) {
  host.hook_pass++;
  host_hook *hook;
  ZEND_HASH_FOREACH_PTR(&host.hooks, hook) {
    hook->active = 0;
    hook->record = NULL;
  }
  ZEND_HASH_FOREACH_END();
  host.eval_hook.active = 0;
  host.eval_hook.record = NULL;
  for (size_t i = 0; i < HOST_INCLUDE_KINDS; i++) {
    host.include_hooks[i].active = 0;
    host.include_hooks[i].record = NULL;
  }
  if (host.database_loaded) vrex_func_foreach(host_hook_function);
}

static void host_unwrap_record(const host_hook *hook, zend_function *function) {
  function->internal_function.handler = hook->original;
  function->internal_function.reserved[host_slot] = NULL;
  function->common.fn_flags |= hook->compile_time_eval;
}

static void host_hook_dtor(zval *entry) {
  host_hook *hook = Z_PTR_P(entry);
  host_unwrap_record(hook, hook->function);
  for (size_t i = 0; i < HOST_HOOK_COPIES && hook->copies[i] != NULL; i++) host_unwrap_record(hook, hook->copies[i]);
  pefree(hook, 1);
}

ZEND_NAMED_FUNCTION(host_wrapper) {
  host_hook *hook = execute_data->func->internal_function.reserved[host_slot];
  if (hook == NULL) return; /* cannot happen: only hooked records get this handler */
  if (host.database_loaded && hook->active) {
    host_record_params(hook, ZEND_CALL_ARG(execute_data, 1), ZEND_CALL_NUM_ARGS(execute_data));
  }
  if (host_allow(hook)) {
    hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
  } else if (!EG(exception)) {
    RETVAL_FALSE;
  }
}

void host_unhook_all(void) {
  host_include_hook_remove();
  if (host.hooks_ready) {
    zend_hash_destroy(&host.hooks);
    host.hooks_ready = 0;
  }
}

/* At module start, before any script is compiled. Returns 0 when no reserved slot is free: nothing
 * can then be hooked. */
int host_hooks_init(void) {
  zend_hash_init(&host.hooks, 32, NULL, host_hook_dtor, 1);
  host.hooks_ready = 1;
  host_slot = zend_get_resource_handle("vrex_host");
  host_include_hook_install();
  return host_slot >= 0;
}
