/* Counting of heap allocations and regular-expression runs in the benchmark program: the program
 * itself defines malloc and its relatives (forwarding to the C library) and pcre_exec (forwarding to
 * the PCRE library), so every call made by the engine, the libraries and the C++ runtime is
 * counted.  Sanitizer builds keep their own allocator: allocations are not counted there. */
#ifndef VREX_BENCH_ALLOC_COUNT_H
#define VREX_BENCH_ALLOC_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when allocations are counted in this build, else 0 (bench_alloc_calls then stays 0). */
int bench_alloc_counting(void);
/* Calls of malloc, calloc, realloc and the aligned allocators since process start. */
unsigned long long bench_alloc_calls(void);
/* Calls of pcre_exec since process start. */
unsigned long long bench_regex_runs(void);
/* For experiments: while on (non-zero), pcre_exec calls without PCRE_ANCHORED run without
 * PCRE_NO_START_OPTIMIZE, as if the engine let the library skip to possible match starts. */
void bench_regex_start_optimise_unanchored(int on);

#ifdef __cplusplus
}
#endif

#endif
