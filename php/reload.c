/* Loading the installed database, releasing it, and taking a new install between requests. */
#include "php_vrex.h"

#include <errno.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

double host_monotonic_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static load_options host_options(const char *application) {
  load_options options = {NULL, application};
  return options;
}

/* One file of the last load's report: refused files go to the audit log (arg: "start" or
 * "reload") or, with arg NULL, to PHP's log. */
static void host_report_file(const char *file, int status, const char *reason, void *arg) {
  if (status != VREX_LOAD_FILE_REFUSED) return;
  if (arg != NULL) {
    host_audit_refused((const char *)arg, file, reason);
  } else {
    host_report("vrex: the rules load refused %s: %s", file, reason);
  }
}

/* Tells PHP's log what the load just made refused and, after a reload, a change of the generation
 * in use (the generation at start-up is the audit log's to tell: in the CLI PHP's log is the
 * terminal). The audit log is told at the next request start of each worker
 * (host_load_report_pending), where the pool's audit log is known. */
static void host_report_load(void) {
  host.report_when = host.loads++ == 0 ? "start" : "reload";
  vrex_load_report(host_report_file, NULL);
  const int generation = vrex_loaded_generation();
  if (host.loads > 1 && generation != host.generation) {
    host_report("vrex: rules database generation %d in use (was %d) after the %s load", generation, host.generation,
                host.report_when);
  }
  host.generation = generation;
}

void host_load_report_pending(void) {
  if (host.report_when == NULL) return;
  vrex_load_report(host_report_file, (void *)host.report_when);
  if (host.generation != host.reported_generation) {
    host_audit_generation(host.report_when, host.reported_generation, host.generation);
  }
  host.reported_generation = host.generation;
  host.report_when = NULL;
}

/* Loads the installed database for application (NULL: the default whitelist) and hooks what it
 * names; on failure nothing is loaded and the fail mode applies. */
int host_load(const char *application) {
  load_options options = host_options(application);
  host.load_code = vrex_make_global_copy(&options);
  host.database_loaded = host.load_code == 0;
  host_metrics_load(host.loads > 0, host.database_loaded ? VREX_METRICS_LOAD_OK : VREX_METRICS_LOAD_FAILED);
  host_report_load();
  host_free_string(&host.loaded_application);
  host.loaded_application = host_strdup_or_null(application);
  if (host.database_loaded) {
    vrex_set_malware_directory_config(host.malware_dir);
    vrex_set_exclude_list_opt(host.exclude_list);
    vrex_load_exclude_list("");
  }
  if (host.hooks_ready) host_rehook();
  return host.database_loaded;
}

void host_release(void) {
  vrex_free_queue();
  vrex_free_global_copy();
  /* The exclude list goes with the install: the next load reads the new install's list whatever
   * its modification time. */
  vrex_free_exclude_list();
  memset(&stat_rgx_time, 0, sizeof stat_rgx_time);
  /* The release forgets the script's whitelist entry: the next request sets its script anew. */
  vrex_free_cur_php_fname();
  host.script[0] = '\0';
  host.database_loaded = 0;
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

/* A new install that did not load, told once per install (the check repeats every interval while
 * it stays in place): PHP's log and the audit log name the install the link points at. */
static void host_report_refused_install(void) {
  char link[4096], target[1024];
  snprintf(link, sizeof link, "%s.vrex-current", vrex_get_data_dir());
  const ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  if (host.refused_install != NULL && strcmp(host.refused_install, target) == 0) return;
  host_free_string(&host.refused_install);
  host.refused_install = pestrdup(target, 1);
  const char *reason = "the new install does not load; the rules in use are kept";
  host_report("vrex: the rules install %s%s refused: %s", n > 0 ? ".vrex-current -> " : "", target, reason);
  host_audit_refused("reload", n > 0 ? target : link, reason);
}

/* Between requests: takes a new install when one is in place and loads, and the whitelist of the
 * pool's application. An install that does not load leaves the current database in use. */
void host_reload_if_needed(void) {
  const int other_application = !host_same(host.req.application, host.loaded_application);
  int install_changed = 0;
  if (host.req.reload_interval > 0) {
    const double now = host_monotonic_seconds();
    if (now >= host.next_install_check) {
      host.next_install_check = now + (double)host.req.reload_interval;
      install_changed = !host.database_loaded || vrex_install_changed() != 0;
    }
  }
  if (!install_changed && !other_application) return;
  if (host.database_loaded && !host_install_loads(host.req.application)) {
    host_metrics_load(1, VREX_METRICS_LOAD_REFUSED);
    host_report_refused_install();
    return;
  }
  host_release();
  host_load(host.req.application);
}

