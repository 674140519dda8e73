/* Hooking the functions the database names: wrapping their handlers, finding the hook of a
 * call, taking the hooked set from a newly loaded database, and putting the handlers back. */
#include "php_vrex.h"

static zend_result (*host_original_post_startup)(void);

static void host_fill_hook(host_hook *hook, const char *name, int letter, int param_flags, const pd_function *record) {
  snprintf(hook->name, sizeof hook->name, "%s", name);
  hook->letter = letter;
  hook->param_flags = param_flags;
  hook->record = record;
  hook->active = 1;
  hook->pass = host.hook_pass;
}

/* Wraps the handler of the internal function name (once); NULL when this PHP has no such function. */
host_hook *host_wrap(const char *name) {
  zend_function *function = zend_hash_str_find_ptr_lc(CG(function_table), name, strlen(name));
  if (function == NULL || function->type != ZEND_INTERNAL_FUNCTION) return NULL;
  const zend_ulong slot = (zend_ulong)(uintptr_t)function;
  host_hook *hook = zend_hash_index_find_ptr(&host.hooks, slot);
  if (hook != NULL) return hook;
  hook = pecalloc(1, sizeof *hook, 1);
  snprintf(hook->name, sizeof hook->name, "%s", name);
  hook->function = function;
  hook->original = function->internal_function.handler;
  zend_hash_index_add_new_ptr(&host.hooks, slot, hook);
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

static void host_hook_dtor(zval *entry) {
  host_hook *hook = Z_PTR_P(entry);
  if (hook->function != NULL) hook->function->internal_function.handler = hook->original;
  pefree(hook, 1);
}

ZEND_NAMED_FUNCTION(host_wrapper) {
  host_hook *hook = zend_hash_index_find_ptr(&host.hooks, (zend_ulong)(uintptr_t)execute_data->func);
  if (hook == NULL) return; /* cannot happen: only hooked functions get this handler */
  if (host.database_loaded && hook->active) {
    host_record_params(ZEND_CALL_ARG(execute_data, 1), ZEND_CALL_NUM_ARGS(execute_data));
  }
  if (host_allow(hook)) {
    hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
  } else if (!EG(exception)) {
    RETVAL_FALSE;
  }
}

void host_unhook_all(void) {
  host_include_hooks_remove();
  if (host.hooks_ready) {
    zend_hash_destroy(&host.hooks);
    host.hooks_ready = 0;
  }
}

static zend_result host_post_startup(void) {
  if (host_original_post_startup != NULL && host_original_post_startup() != SUCCESS) return FAILURE;
  host_include_hooks_install();
  return SUCCESS;
}

/* The include/eval hook goes in once every extension has started (see host_include_hooks_install). */
void host_hooks_init(void) {
  zend_hash_init(&host.hooks, 32, NULL, host_hook_dtor, 1);
  host.hooks_ready = 1;
  host_original_post_startup = zend_post_startup_cb;
  zend_post_startup_cb = host_post_startup;
}
