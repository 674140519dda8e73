/*
 * Puts a counter in front of the heap and of pcre_exec: the replacements, free aside, add one to a
 * process-wide total and then forward the call. The totals are not reset, so a caller measures a
 * stretch of code by subtracting two readings. An AddressSanitizer build drops the allocator half
 * and keeps the pcre_exec half.
 */
#define _GNU_SOURCE
#include "bench/alloc_count.h"

#include <dlfcn.h>
#include <errno.h>
#include <pcre.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_SANITIZED 1
#endif
#endif

/* The definitions below replace the C library's for the whole process (the engine, the shared
 * libraries and the C++ runtime), so they are exported whatever the default visibility. */
#define BENCH_EXPORT __attribute__((visibility("default")))

static unsigned long long alloc_calls;
static unsigned long long regex_runs;
static int start_optimise_unanchored;

void bench_regex_start_optimise_unanchored(int on) { start_optimise_unanchored = on; }

/* Relaxed order is enough: concurrent increments must not be lost, but no other data is published
   through the counters. */
static void bump(unsigned long long *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

unsigned long long bench_alloc_calls(void) { return __atomic_load_n(&alloc_calls, __ATOMIC_RELAXED); }
unsigned long long bench_regex_runs(void) { return __atomic_load_n(&regex_runs, __ATOMIC_RELAXED); }

#ifndef BENCH_SANITIZED

int bench_alloc_counting(void) { return 1; }

/* The C library's own entry points, which its public allocator names forward to. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void __libc_free(void *p);
extern void *__libc_memalign(size_t alignment, size_t size);

/* Forwards by the __libc_ name because looking up the real function with dlsym could itself
   allocate and come back here. */
BENCH_EXPORT void *malloc(size_t size) {
  bump(&alloc_calls);
  return __libc_malloc(size);
}

BENCH_EXPORT void *calloc(size_t count, size_t size) {
  bump(&alloc_calls);
  return __libc_calloc(count, size);
}

BENCH_EXPORT void *realloc(void *p, size_t size) {
  bump(&alloc_calls);
  return __libc_realloc(p, size);
}

BENCH_EXPORT void free(void *p) { __libc_free(p); }

BENCH_EXPORT void *memalign(size_t alignment, size_t size) {
  bump(&alloc_calls);
  return __libc_memalign(alignment, size);
}

/* Counted once, inside memalign. */
BENCH_EXPORT void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

BENCH_EXPORT int posix_memalign(void **out, size_t alignment, size_t size) {
  /* The second test accepts powers of two: 24 & 23 is 16, so 24 gives EINVAL, while 32 & 31 is 0
     and passes. Rejected requests are not counted. */
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *p = memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

BENCH_EXPORT void *valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

BENCH_EXPORT void *pvalloc(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  /* Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192. */
  return memalign(page, (size + page - 1) / page * page);
}

#else

int bench_alloc_counting(void) { return 0; }

#endif

typedef int (*pcre_exec_fn)(const pcre *, const pcre_extra *, PCRE_SPTR, int, int, int, int *, int);

BENCH_EXPORT int pcre_exec(const pcre *code, const pcre_extra *extra, PCRE_SPTR subject, int length, int start, int options,
              int *ovector, int ovector_size) {
  static pcre_exec_fn real;
  if (real == NULL) {
    /* RTLD_NEXT searches the objects after this one; an ordinary lookup could return this wrapper,
       which would then call itself without end. */
    void *sym = dlsym(RTLD_NEXT, "pcre_exec");
    if (sym == NULL) return PCRE_ERROR_INTERNAL;
    real = (pcre_exec_fn)sym;
  }
  bump(&regex_runs);
  /* Alters the local copy of the options; anchored calls keep the flag. */
  if (start_optimise_unanchored && (options & PCRE_ANCHORED) == 0) options &= ~PCRE_NO_START_OPTIMIZE;
  return real(code, extra, subject, length, start, options, ovector, ovector_size);
}
