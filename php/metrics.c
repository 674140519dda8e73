/* Metrics for Prometheus: the engine's shared counters (vrex_metrics_*), opened in the process that
 * starts the module (php-fpm's master, before it forks the workers), counted into by every worker,
 * and written as "<vrex.metrics_dir>/vrex.prom" by one worker per interval at request start. */
#include "php_vrex.h"

#include <time.h>

static pid_t host_metrics_owner;      /* the process that opened the area */
static int host_metrics_write_failed; /* a failed write was reported (once per process) */

void host_metrics_start(void) {
  host.metrics_dir = host_strdup_or_null(INI_STR("vrex.metrics_dir"));
  host.metrics_interval = INI_INT("vrex.metrics_interval");
  if (host.metrics_dir == NULL) return;
  if (host.metrics_interval < 1) host.metrics_interval = 1;
  const int error = vrex_metrics_open(host.metrics_dir, (int)host.metrics_interval);
  if (error != 0) {
    php_error_docref(NULL, E_CORE_WARNING, "vrex: no metrics: cannot set up the shared counters for %s: %s",
                     host.metrics_dir, strerror(error));
    return;
  }
  host_metrics_owner = host_pid();
}

static void host_metrics_written(int outcome) {
  if (outcome >= 0 || host_metrics_write_failed) return;
  host_metrics_write_failed = 1;
  host_report("vrex: cannot write the metrics file %s/vrex.prom: %s (reported once per process)", host.metrics_dir,
              strerror(errno));
}

void host_metrics_request_start(void) {
  if (host_metrics_owner != 0) host_metrics_written(vrex_metrics_tick(host_install_digest()));
}

/* The process that opened the area writes the final figures when the server stops. */
void host_metrics_shutdown(void) {
  if (host_metrics_owner != 0 && host_metrics_owner == host_pid()) host_metrics_written(vrex_metrics_write(host_install_digest()));
  vrex_metrics_close();
  host_metrics_owner = 0;
  host_free_string(&host.metrics_dir);
}

/* The start of a check in monotonic nanoseconds, or 0 when no metrics are kept (nothing read). */
uint64_t host_metrics_clock(void) {
  if (host_metrics_owner == 0) return 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

/* After a check that started at start (host_metrics_clock): its time, and its match with the action
 * taken (result NULL or action < 0: no match). */
void host_metrics_checked(uint64_t start, const check_result *result, int action) {
  if (start == 0) return;
  vrex_metrics_count_check(host_metrics_clock() - start);
  if (result != NULL && action >= 0) vrex_metrics_count_match((int)result->chain_id, action);
}

void host_metrics_load(int reload, int outcome) { vrex_metrics_count_load(reload, outcome); }
