/* The audit log (one JSON line per match, to a file or syslog), the debug log line and the
 * warning of log mode. */
#include "php_vrex.h"

#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Audit log: opened once per worker process (the descriptor is not shared with the master), and
 * again when the file at the configured path is no longer the one held (log rotation renamed it)
 * or when the open failed: checked at most once a second, at request start. */
static int host_audit_fd = -1;
static int host_audit_syslog;
static pid_t host_audit_pid;
static char *host_audit_target; /* the setting the descriptor was opened for */
static dev_t host_audit_dev;    /* identity of the file held */
static ino_t host_audit_ino;
static double host_audit_next_check; /* monotonic seconds of the next rotation check or open retry */
static int host_audit_open_reported; /* a failed open was reported (once per worker and setting) */
static int host_audit_failing;       /* a write failed since the last one that worked (reported) */
static zend_ulong host_audit_lost;   /* records lost since writing last worked */
static int host_audit_newline_owed;  /* a torn record could not be cut off: end it before the next */
static pid_t host_pool_pid;
static char host_pool[128];
static pid_t host_name_pid;
static char host_name[256];
static int host_audit_flush_lost(const char *record, size_t length);


/* This process's id, kept up to date over fork() without a system call per request. */
static pid_t host_cached_pid;
void host_forgotten_pid(void) { host_cached_pid = 0; }
pid_t host_pid(void) {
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

/* The machine's host name, asked once per process. */
static const char *host_machine_name(void) {
  const pid_t pid = host_pid();
  if (host_name_pid == pid) return host_name;
  host_name_pid = pid;
  if (gethostname(host_name, sizeof host_name) != 0) host_name[0] = '\0';
  host_name[sizeof host_name - 1] = '\0';
  return host_name;
}

/* A line in PHP's log (the pool's error_log, else the server's log) that neither the page, nor
 * error_reporting, "@" or a user error handler sees. */
void host_report(const char *format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  php_log_err_with_severity(message, LOG_WARNING);
}

void host_audit_close(void) {
  if (host_audit_fd >= 0) close(host_audit_fd);
  if (host_audit_syslog) closelog();
  host_audit_fd = -1;
  host_audit_syslog = 0;
  host_audit_failing = 0;
  host_audit_lost = 0;
  host_audit_newline_owed = 0;
  host_audit_open_reported = 0;
  host_free_string(&host_audit_target);
}

/* Opens the configured file (in place of the one held, which stays in use when the open fails). */
static int host_audit_open_file(void) {
  const int fd = open(host_audit_target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!host_audit_open_reported) {
      host_report("vrex: cannot open the audit log %s: %s (tried again at most once a second)", host_audit_target,
                  strerror(error));
      host_audit_open_reported = 1;
    }
    return 0;
  }
  if (host_audit_fd >= 0) close(host_audit_fd);
  host_audit_fd = fd;
  host_audit_dev = st.st_dev;
  host_audit_ino = st.st_ino;
  host_audit_newline_owed = 0; /* a new file starts on a line of its own */
  return 1;
}

/* Makes the audit log of the request's policy ready: the file is opened once per process (a
 * descriptor inherited from the master is not used) and again when the setting changes, when the
 * path names another file than the one held, or after a failed open. */
void host_audit_open(void) {
  const char *target = host.req.audit_log;
  const pid_t pid = host_pid();
  if (host_audit_pid != pid || !host_same(target, host_audit_target)) {
    host_audit_close();
    host_audit_pid = pid;
    if (target == NULL) return;
    host_audit_target = pestrdup(target, 1);
    if (strcmp(target, "syslog") == 0) {
      openlog("vrex", LOG_PID, LOG_AUTHPRIV);
      host_audit_syslog = 1;
      return;
    }
    host_audit_next_check = host_monotonic_seconds() + 1;
    host_audit_open_file();
    return;
  }
  if (host_audit_target == NULL || host_audit_syslog) return;
  const double now = host_monotonic_seconds();
  if (now < host_audit_next_check) return;
  host_audit_next_check = now + 1;
  struct stat st;
  if (host_audit_fd < 0 || stat(host_audit_target, &st) != 0 || st.st_dev != host_audit_dev ||
      st.st_ino != host_audit_ino) {
    /* A file opened anew is told at once what was lost while there was none. */
    if (host_audit_open_file()) host_audit_flush_lost(NULL, 0);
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

const char *host_action_word(int action) {
  return action == HOST_ACTION_BLOCK ? "block" : action == HOST_ACTION_LOG ? "log" : "none";
}

/* Starts a record: when, what kind of record, and by which process of which pool, machine and
 * install. The caller adds its fields and the closing brace. */
static void host_audit_begin(smart_str *line, const char *event) {
  struct timeval now;
  gettimeofday(&now, NULL);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[48];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (long)now.tv_usec);
  smart_str_appends(line, "{\"time\":");
  host_json_string(line, stamp);
  host_json_field(line, "event", event);
  host_json_number(line, "pid", (zend_long)host_pid());
  host_json_field(line, "pool", host_pool_name());
  host_json_field(line, "host", host_machine_name());
  host_json_field(line, "digest", host_install_digest());
}

/* Cuts off the n bytes of a record that a short write left at the end of the file, so that
 * no torn record stays. When another process appended after it meanwhile, the fragment is ended
 * with a newline instead (or, when even that fails, before the next record). */
static void host_audit_cut(ssize_t n) {
  const off_t end = lseek(host_audit_fd, 0, SEEK_CUR); /* O_APPEND: just past what this write wrote */
  struct stat st;
  if (end >= n && fstat(host_audit_fd, &st) == 0 && st.st_size == end && ftruncate(host_audit_fd, end - n) == 0) {
    return;
  }
  host_audit_newline_owed = write(host_audit_fd, "\n", 1) != 1;
}

/* Writes one whole line (ending in a newline) with one write(): O_APPEND keeps lines of concurrent
 * workers whole. 1 when the whole line went in; else nothing of it stays and 0. */
static int host_audit_write(const char *data, size_t length) {
  if (host_audit_fd < 0) return 0;
  if (host_audit_newline_owed && write(host_audit_fd, "\n", 1) == 1) host_audit_newline_owed = 0;
  if (host_audit_newline_owed) return 0;
  const ssize_t n = write(host_audit_fd, data, length);
  if (n == (ssize_t)length) return 1;
  const int error = n < 0 ? errno : ENOSPC;
  if (n > 0) host_audit_cut(n);
  if (!host_audit_failing) {
    host_report("vrex: cannot write to the audit log %s: %s; lost records are counted until writing works again",
                host_audit_target, strerror(error));
    host_audit_failing = 1;
  }
  return 0;
}

/* After records were lost: a record with their count, in the audit log and PHP's log, once
 * writing works again. It goes in one write together with the record that follows (length bytes
 * of whole lines, or none), so that a log with room for the count only does not fill with counts.
 * 1 when both went in; else neither did. */
static int host_audit_flush_lost(const char *record, size_t length) {
  if (host_audit_lost == 0) return record == NULL || host_audit_write(record, length);
  smart_str line = {0};
  host_audit_begin(&line, "lost");
  host_json_number(&line, "lost", (zend_long)host_audit_lost);
  smart_str_appendl(&line, "}\n", 2);
  if (record != NULL) smart_str_appendl(&line, record, length);
  const int written = host_audit_write(ZSTR_VAL(line.s), ZSTR_LEN(line.s));
  smart_str_free(&line);
  if (!written) return 0;
  host_report("vrex: %lu audit records were lost (the audit log %s could not be written); writing works again",
              (unsigned long)host_audit_lost, host_audit_target);
  host_audit_lost = 0;
  host_audit_failing = 0;
  return 1;
}

/* Ends a record and sends it to the audit log; a record that cannot be written is counted. */
static void host_audit_finish(smart_str *line) {
  smart_str_appendc(line, '}');
  if (host_audit_syslog) {
    smart_str_0(line);
    syslog(LOG_WARNING, "%s", ZSTR_VAL(line->s));
  } else {
    smart_str_appendc(line, '\n');
    if (host_audit_flush_lost(ZSTR_VAL(line->s), ZSTR_LEN(line->s))) host_audit_failing = 0;
    else host_audit_lost++;
  }
  smart_str_free(line);
}

static int host_audit_on(void) { return host_audit_target != NULL; }

/* One audit record per match, acted on or not, whatever error_reporting or "@" say: one JSON
 * object per line, to a file opened with O_APPEND, or to syslog. */
void host_audit(const char *function, const check_result *result, const char *recognizer, int action) {
  if (!host_audit_on()) return;
  const int in_code = EG(current_execute_data) != NULL && zend_is_executing();
  smart_str line = {0};
  host_audit_begin(&line, "match");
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
  host_audit_finish(&line);
}

/* What a load did that an operator must see: the generation in use changed (event "generation"),
 * or a file was refused (event "refused"); when is "start" or "reload". */
void host_audit_generation(const char *when, int previous, int generation) {
  if (!host_audit_on()) return;
  smart_str line = {0};
  host_audit_begin(&line, "generation");
  host_json_field(&line, "when", when);
  host_json_number(&line, "previous_generation", previous);
  host_json_number(&line, "generation", generation);
  host_audit_finish(&line);
}

void host_audit_refused(const char *when, const char *file, const char *reason) {
  if (!host_audit_on()) return;
  smart_str line = {0};
  host_audit_begin(&line, "refused");
  host_json_field(&line, "when", when);
  host_json_field(&line, "file", file);
  host_json_field(&line, "reason", reason);
  host_audit_finish(&line);
}

/* One debug-log line per match: what was called, what matched and what the host did about it. */
void host_log_match(const char *function, const check_result *result, int action) {
  host_audit(function, result, result->message != NULL ? result->message : "", action);
  if (host.req.debug_log == NULL) return;
  vrex_write_debug_log(host.req.debug_log, VREX_LOG_LINE, "MATCH %s rule=%d recognizer=%d action=%s", function,
                       (int)result->chain_id, (int)result->recognizer, host_action_word(action));
}

/* Reports an error or warning of the host straight to PHP's error reporting (display, log, the
 * SAPI's log), as "function(): text" when function is not NULL. No user error handler, observer or
 * error-handling mode takes part: the host never runs application code inside a hooked call, and a
 * warning can neither stop the call nor make hooked calls of its own. error_reporting and "@" still
 * apply, as PHP applies them. The text is plain in every log, whatever html_errors says. E_ERROR
 * ends the request and does not return. */
void host_php_error(int type, const char *function, const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  zend_string *message = function != NULL ? zend_strpprintf(0, "%s(): %s", function, text) : zend_string_init(text, strlen(text), 0);
  zend_string *file = zend_is_executing() ? zend_get_executed_filename_ex() : NULL;
  if (file == NULL) file = ZSTR_KNOWN(ZEND_STR_UNKNOWN_CAPITALIZED);
  const uint32_t line = zend_is_executing() ? zend_get_executed_lineno() : 0;
  zend_string_addref(file);
  /* E_ERROR bails out here, leaving the strings to the request's memory manager, which frees them. */
  zend_error_cb(type, file, line, message);
  zend_string_release(file);
  zend_string_release(message);
}

/* The warning of "log" mode. */
void host_act_warning(const char *function, const check_result *result) {
  if (!host.req.warning) return;
  host_php_error(E_WARNING, function, "vrex: rule %d \"%s\" matched%s (%s)", (int)result->chain_id,
                 result->rule_name != NULL ? result->rule_name : "", function == NULL ? " at request start" : "",
                 result->message != NULL ? result->message : "");
}
