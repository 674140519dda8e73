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

/* Loads the installed database for application (NULL: the default whitelist) and hooks what it
 * names; on failure nothing is loaded and the fail mode applies. */
int host_load(const char *application) {
  load_options options = host_options(application);
  host.load_code = vrex_make_global_copy(&options);
  host.database_loaded = host.load_code == 0;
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
  if (host.database_loaded && !host_install_loads(host.req.application)) return;
  host_release();
  host_load(host.req.application);
}

