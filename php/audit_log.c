/* The audit log (one JSON line per match, to a file or syslog), the debug log line and the
 * warning of log mode. */
#include "php_vrex.h"

#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Audit log: opened once per worker process (the descriptor is not shared with the master). */
static int host_audit_fd = -1;
static int host_audit_syslog;
static pid_t host_audit_pid;
static char *host_audit_target; /* the setting the descriptor was opened for */
static pid_t host_pool_pid;
static char host_pool[128];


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

void host_audit_close(void) {
  if (host_audit_fd >= 0) close(host_audit_fd);
  if (host_audit_syslog) closelog();
  host_audit_fd = -1;
  host_audit_syslog = 0;
  host_free_string(&host_audit_target);
}

/* Makes the audit log of the request's policy ready: the file is opened once per process (a
 * descriptor inherited from the master is not used) and again only when the setting changes. */
void host_audit_open(void) {
  const char *target = host.req.audit_log;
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

const char *host_action_word(int action) {
  return action == HOST_ACTION_BLOCK ? "block" : action == HOST_ACTION_LOG ? "log" : "none";
}

/* One audit record per match, acted on or not, whatever error_reporting or "@" say: one JSON
 * object per line, written with one write() to a file opened with O_APPEND, or to syslog. */
void host_audit(const char *function, const check_result *result, const char *recognizer, int action) {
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

/* One debug-log line per match: what was called, what matched and what the host did about it. */
void host_log_match(const char *function, const check_result *result, int action) {
  host_audit(function, result, result->message != NULL ? result->message : "", action);
  if (host.req.debug_log == NULL) return;
  vrex_write_debug_log(host.req.debug_log, VREX_LOG_LINE, "MATCH %s rule=%d recognizer=%d action=%s", function,
                       (int)result->chain_id, (int)result->recognizer, host_action_word(action));
}

/* The warning of "log" mode; inside a hooked call PHP puts the function's name in front. */
void host_act_warning(const char *where, const check_result *result) {
  if (!host.req.warning) return;
  php_error_docref(NULL, E_WARNING, "vrex: rule %d \"%s\" matched%s (%s)", (int)result->chain_id,
                   result->rule_name != NULL ? result->rule_name : "", where,
                   result->message != NULL ? result->message : "");
}

