/* Public C interface of the vrex rules engine (libvrex.so).
 *
 * A host (a PHP extension) loads a compiled rules database once per process, records per request
 * the calls a script makes (the flow string), their parameters and the current script, and asks the
 * engine per hooked call whether a detection rule matches.  All engine state is process-wide and
 * unlocked: call the engine from the thread that serves the request, one check at a time.
 *
 * Usable from C and C++.  Records below keep the field order and types hosts read. */
#ifndef VREX_VREX_H
#define VREX_VREX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define VREX_API __attribute__((visibility("default")))
#else
#define VREX_API
#endif

/* Version of this interface.  The build takes the project's version from these three lines, so
 * the library, its packages and this header always agree.  A release that only adds to the
 * interface raises MINOR; MAJOR changes with the SONAME (libvrex.so.MAJOR). */
#define VREX_VERSION_MAJOR 1
#define VREX_VERSION_MINOR 0
#define VREX_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* ===== Version ===== */

/* Version of the loaded library as "MAJOR.MINOR.PATCH" (static text, never NULL).  A host built
 * against this header can compare it with the VREX_VERSION_* it was compiled with; the library
 * runs a host built against any header of the same MAJOR with a MINOR up to its own. */
VREX_API const char *vrex_version(void);

/* ===== Path, string and number utilities ===== */

/* path made absolute against base when relative, then canonicalised textually ("//", "/./",
 * "/../" folded, trailing "/" dropped).  At most size - 1 bytes are copied into out and the rest of
 * those size - 1 bytes is NUL-filled; out[size - 1] is not written, so pass a zero-filled buffer.
 * Returns out, or NULL when the relative form cannot be canonicalised (over 4095 bytes). */
VREX_API char *vrex_realpath_local(const char *path, const char *base, char *out, int size);
/* As vrex_realpath_local, then resolved with realpath(3); the result is cut to size - 1 bytes and
 * terminated.  Returns 0 on success, 1 on failure (out then keeps the canonical text). */
VREX_API int vrex_translate_to_real_path(const char *path, const char *base, char *out, int size);
/* Newly allocated copy of text without leading and trailing white space; NULL only when memory
 * runs out.  The caller frees it. */
VREX_API char *vrex_my_strtrim(const char *text);
/* Digits of value in base (2 and above), terminated; values of 0 and below give "0".  Return the
 * number of digits.  buffer holds every digit and the terminator (65 bytes for base 2). */
VREX_API int vrex_itoa(int value, char *buffer, int base);
VREX_API int vrex_ltoa(long value, char *buffer, long base);
VREX_API int vrex_lltoa(long long value, char *buffer, long long base);
/* Lower-case hexadecimal without leading zeros into out (17 bytes), terminated; 0 gives "".
 * Returns the number of digits. */
VREX_API int vrex_hex(uint64_t value, char *out);
/* Appends min(length, *left) bytes of text at buffer + size - *left and decreases *left; a
 * terminator follows only while room is left. */
VREX_API void vrex_strnadd(char *buffer, const char *text, size_t length, size_t size, size_t *left);
/* 1 when text begins with prefix (an empty prefix always matches), 0 when not, -1 on NULL. */
VREX_API int vrex_has_prefix(const char *text, const char *prefix);
/* 1 when address lies in a mapped page (page 0 never does), else 0. */
VREX_API int vrex_is_valid_ptr(uintptr_t address);
/* stat(path, st). */
VREX_API int stat_wrap(const char *path, struct stat *st);

/* ===== Flow and prepared buffers ===== */

/* The flow string: one code byte and "|" per recorded call, newest first ("e|k|f|" after f, k, e),
 * NUL-terminated, at most 512 entries (the oldest gives way). */

/* Empties the flow. An add of the newest code again is skipped while fewer than repeat_window
 * anyop calls were made since the last add (0: every add is recorded). */
VREX_API void vrex_queue_buffer_init(uint64_t repeat_window);
/* Counts an operation that is not a recorded call. */
VREX_API void vrex_queue_buffer_anyop(void);
/* Records one call; only the low byte of code is used. Before any init it initialises with window 0. */
VREX_API void vrex_queue_buffer_add(int code);
/* First byte of the flow string (NULL before the first init); valid until the next add or init. */
VREX_API const char *vrex_queue_buffer_string(void);
/* Length of the flow string without its terminator (0 before the first init). */
VREX_API uint64_t vrex_queue_buffer_string_len(void);
/* Turns the newest code into its upper-case form (toupper under the current locale). */
VREX_API void vrex_queue_buffer_uppercase_last(void);

/* Prepared buffer: 100 slots of at most 4095 bytes of text each. Request data fill at most the
 * first 80 slots; the fix marks their end; dynamic data follow and can be dropped back to the mark.
 * The add functions return 1 when added, 0 for a NULL text, -1 when the table is full; longer
 * texts are cut to 4095 bytes. */
VREX_API void vrex_clear_prepared_buffer(void);
VREX_API int vrex_add_prepared_buffer_req_data(const char *text);
VREX_API void vrex_fix_prepared_buffer(void);
VREX_API void vrex_restore_buffer_for_dynamic(void);
VREX_API int vrex_add_prepared_buffer_dyn_data(const char *text);
/* Slot count saved by the last fix (0 after a clear). */
VREX_API int vrex_is_prepared_buffer_fixed(void);
/* Number of filled slots. */
VREX_API int vrex_prepared_buffer_length(void);
/* Slot [index] when 0 <= index < vrex_prepared_buffer_length(), else NULL. */
VREX_API const char *vrex_prepared_buffer_get(int index);

/* ===== Counters and statistics ===== */

/* One counter: the nanoseconds recorded for an identifier (id 0 marks an empty slot). The
 * iterators and index functions hand out the live slots, valid until the next reset. */
typedef struct counter_record {
  uint32_t id;
  uint64_t total_ns;
} counter_record;

/* Counting is on when both switches are non-zero; the functions marked "gated" do nothing (or
 * return NULL) while it is off. Times are CLOCK_MONOTONIC nanoseconds. */
VREX_API void vrex_counter_saver_set_active(int counters_enabled, int counters_active);
VREX_API int vrex_counter_saver_is_active(void);
/* Gated: zeroes both totals and empties both counter tables. */
VREX_API void vrex_counter_saver_reset(void);
/* Gated: stores now into *start. Time a span with a start of 0, this call, then add_rule. */
VREX_API void vrex_counter_saver_savetimer(uint64_t *start);
/* Stores now into *var and returns it. */
VREX_API uint64_t vrex_counter_saver_savetimer_alltime(uint64_t *var);
/* now - start, or 0 when start lies in the future. */
VREX_API uint64_t vrex_counter_saver_get_differ(uint64_t start);
/* Gated (1 when off): adds now - start to the counter of id; 0 when 1024 identifiers are already
 * recorded (nothing is added until the next reset), else 1. The dbgcounter form feeds the second
 * table, which the engine itself never feeds. */
VREX_API int vrex_counter_saver_add_rule(uint32_t id, uint64_t start);
VREX_API int vrex_dbgcounter_saver_add_rule(uint32_t id, uint64_t start);
/* Gated: adds now - *var to the second-generation (pd) or script total, then sets *var to now. */
VREX_API void vrex_counter_saver_add_pd(uint64_t *var);
VREX_API void vrex_counter_saver_add_script(uint64_t *var);
VREX_API uint64_t vrex_counter_saver_global_counter_get(void);
VREX_API uint64_t vrex_counter_saver_global_counter_in_pd_get(void);
/* Number of identifiers recorded since the last reset. */
VREX_API int vrex_counter_saver_get_items(void);
VREX_API int vrex_dbgcounter_saver_get_items(void);
/* Gated: the record of item [*cursor] in first-recorded order, advancing *cursor; NULL (cursor
 * unchanged) past the last item. */
VREX_API const counter_record *vrex_counter_saver_iterate(int *cursor);
VREX_API const counter_record *vrex_dbgcounter_saver_iterate(int *cursor);
/* Gated: the record of item [index], or NULL. */
VREX_API const counter_record *vrex_counter_saver_index(int index);
VREX_API const counter_record *vrex_dbgcounter_saver_index(int index);

/* Statistics, never gated. By index: 0 packets sent since the last request start, 1 packets sent,
 * 2 request starts, 3 connections (0 for any other index). */
VREX_API void vrex_packets_stats_rinit(void);
VREX_API void vrex_packets_stats_new_sent(void);
VREX_API uint64_t vrex_packets_stats_get_rinit_cnt(void);
VREX_API uint64_t vrex_packets_stats_by_id(int index);
VREX_API void vrex_connections_stats_new_conn(void);
VREX_API uint64_t vrex_connections_stats_get_total(void);

/* ===== Shared metrics (Prometheus text file) ===== */

/* Counters shared by every process of a host: open them in the process that forks the others (a
 * php-fpm master at module start, before the workers exist); the children inherit the shared
 * anonymous mapping and add into it with relaxed atomic adds: no lock, no allocation, no system
 * call per count.  Every count function does nothing while no area is open.  The file
 * "<dir>/vrex.prom" (node_exporter's textfile format) holds: vrex_checks_total,
 * vrex_check_seconds (histogram), vrex_matches_total{rule,action} (rule identifiers of up to 512
 * rules, further ones under rule="other"; action "none", "log" or "block"),
 * vrex_loads_total{kind="start"|"reload",outcome="ok"|"failed"|"refused"} and
 * vrex_install_info{digest} 1.  It is always replaced whole: written to a temporary file in dir
 * (".vrex.prom.<pid>.tmp"), flushed with fsync and renamed. */
/* Outcomes of vrex_metrics_count_load: loaded; failed (nothing loaded); refused (the new install
 * did not load and the database in use was kept). */
#define VREX_METRICS_LOAD_OK 0
#define VREX_METRICS_LOAD_FAILED 1
#define VREX_METRICS_LOAD_REFUSED 2
/* Maps a new zeroed area (an area open before is unmapped) for writing into dir at most every
 * interval_seconds (>= 1).  Returns 0, EINVAL for an empty dir or an interval below 1, else the
 * errno of mmap (nothing is then open).  The folder is not touched until a write. */
VREX_API int vrex_metrics_open(const char *dir, int interval_seconds);
/* Unmaps this process's view of the area; harmless when none is open. */
VREX_API void vrex_metrics_close(void);
/* 1 while an area is open in this process, else 0. */
VREX_API int vrex_metrics_enabled(void);
/* Counts one check that took elapsed_ns (matched or not). */
VREX_API void vrex_metrics_count_check(uint64_t elapsed_ns);
/* Counts one match of rule_id (>= 0; a negative one counts under "other") with the host's action
 * 0 none, 1 log, 2 block (any other value counts as none). */
VREX_API void vrex_metrics_count_match(int rule_id, int action);
/* Counts one load: reload 0 at start-up, else between requests; outcome VREX_METRICS_LOAD_*. */
VREX_API void vrex_metrics_count_load(int reload, int outcome);
/* At request start: when the interval has passed since the last write of any process (or none was
 * made), the one process that wins the interval by a compare-exchange writes the file.  Returns 0
 * when nothing was due (or no area is open), 1 when this call wrote, -1 (errno set) when its write
 * failed; the interval then starts again all the same.  install_digest is the install's hex
 * SHA-256 (vrex_install_digest) for vrex_install_info; NULL or a non-hex text gives "". */
VREX_API int vrex_metrics_tick(const char *install_digest);
/* Writes the file now (e.g. at shutdown), whatever the interval: 1, -1 (errno set), 0 when no
 * area is open. */
VREX_API int vrex_metrics_write(const char *install_digest);

/* ===== Region allocator ===== */

/* A region is a caller-supplied byte area: a 56-byte header, then a chain of blocks, each an 11-byte
 * head ("BR", 8-byte little-endian data size, status 'U' in use or 'F' free) followed by its data.
 * It refers to nothing outside itself, so it can be dumped and restored at another address.
 * Data addresses are head + 11 and are not aligned.  Public functions refuse a region that is not
 * initialised for algorithm 0 (message on standard error); the _1 back-ends skip that check. */
#define BRP_REGION_HEADER_SIZE 56
#define BRP_BLOCK_HEAD_SIZE 11
#define BRP_REGION_MAGIC 12345
#define BRP_MIN_REGION_SIZE 68

/* Header field offsets (all little-endian; pointers are 8-byte absolute addresses). */
#define BRP_OFF_ALLOC_ALG 0        /* int32 */
#define BRP_OFF_MAGIC 4            /* uint32, 12345 once initialised */
#define BRP_OFF_REGION_SIZE 8      /* uint64, whole region, header included */
#define BRP_OFF_NEXT_ELEM 16       /* head at which the next search starts, 0 before the first */
#define BRP_OFF_POINTERS_TABLE 24  /* data of the pointer table, 0 until made */
#define BRP_OFF_REQUESTED_TOTAL 32 /* uint64, sum of all request lengths, failed ones included */
#define BRP_OFF_REQUEST_COUNT 40   /* uint64, number of requests, failed ones included */
#define BRP_OFF_POINTERS_COUNT 48  /* uint64, slots of the pointer table */

/* 0 when initialised (or already initialised: nothing changes), -1 when size is at most 67. */
VREX_API int brp_malloc_init_1(void *area, uint64_t size, int32_t algorithm);
VREX_API int brp_malloc_init2(void *area, uint64_t size);
VREX_API int brp_malloc_init3(void *area, uint64_t size);
/* alloc_alg when the region is initialised, else -1. */
VREX_API int brp_get_alloc_alg(const void *region);

VREX_API void *brp_malloc(void *region, uint64_t length);
VREX_API void *brp_malloc_1(void *region, uint64_t length);
/* count * size must fit a signed 32-bit length, else NULL. */
VREX_API void *brp_calloc(void *region, int32_t count, int32_t size);
VREX_API void *brp_calloc_1(void *region, int32_t count, int32_t size);
/* Always moves: a new block with the old contents, the old one released; NULL keeps p in use. */
VREX_API void *brp_realloc(void *region, void *p, uint64_t length);
VREX_API void *brp_realloc_1(void *region, void *p, uint64_t length);
/* As brp_realloc with a zero-filled new block and the old one wiped; the length is taken as a
 * signed 32-bit count. */
VREX_API void *brp_realloc_null(void *region, void *p, uint64_t length);
VREX_API void *brp_realloc_null_1(void *region, void *p, uint64_t length);
VREX_API void brp_free(void *region, void *p);
VREX_API void brp_free_1(void *region, void *p);
/* Wipes the block's data; a bad address aborts the process after its message. */
VREX_API void brp_free_null(void *region, void *p);
VREX_API void brp_free_null_1(void *region, void *p);

/* Pointer table: slots of 8-byte pointers kept in one block; made at most once.
 * 0 made (or already there), 1 failure. */
VREX_API int brp_make_pointers_table(void *region, uint64_t slots);
VREX_API int brp_make_pointers_table_1(void *region, uint64_t slots);
VREX_API void *brp_get_pointer_with_number(const void *region, uint64_t slot);
VREX_API void *brp_get_pointer_with_number_1(const void *region, uint64_t slot);
VREX_API void brp_set_pointer_to_number(void *region, uint64_t slot, const void *pointer);
VREX_API void brp_set_pointer_to_number_1(void *region, uint64_t slot, const void *pointer);

/* region_size, or 0 when the region is not initialised. */
VREX_API uint64_t brp_get_region_size(const void *region);
VREX_API uint64_t brp_get_region_size_1(const void *region);

/* Copies into the region (zero-filled blocks); NULL when the allocation fails or the length does
 * not fit a signed 32-bit count. */
VREX_API char *brp_strdup(void *region, const char *s);
VREX_API char *brp_strndup(void *region, const char *s, uint64_t n);
VREX_API void *brp_dup(void *region, const void *src, uint64_t length);

/* ===== Region dump files ===== */

/* Dump file: magic 28 (1 byte), region_size (8), checksum of the plain image (4), reloc_count N (8),
 * N records {field_offset, target_offset} of 8 + 8 bytes, then the region image, scrambled with a
 * one-byte key (the low byte of the int key argument).  Restored at any address into a heap buffer
 * (released with free()).
 * Mapped dump: magic 28 (int32), reserved (4), mmap_ptr (8), header_size 32 (8), data_size (8), then
 * the plain image relocated for the address mmap_ptr + 32; usable only when mapped at mmap_ptr. */

/* Release function of a restored region. */
typedef void (*brp_region_release_fn)(void *region);

/* Writes region (found again in twin, an identical copy built at another address: the bytes that
 * differ locate the pointer fields) to path.  0 written, and also when the region size is 0 (no
 * file); -1 when the file cannot be created. */
VREX_API int brp_dump_area(const void *region, const void *twin, const char *path, int key);
/* The restored region in a new heap buffer, or NULL. */
VREX_API void *brp_restore_dump(const char *path, int key);
/* Converts a dump file into a mapped dump (written in place, not truncated first). 0 done, -1. */
VREX_API int brp_create_mmap_dump(const char *source, const char *destination);
/* Maps a mapped dump privately at its recorded address: the region (mmap_ptr + 32), or NULL.  On
 * success *release (when release is not NULL) receives mmapdumpfile_free. */
VREX_API void *brp_restore_mmap_dump(const char *path, brp_region_release_fn *release);
/* Unmaps the whole mapped dump of a region returned by brp_restore_mmap_dump; NULL does nothing. */
VREX_API void mmapdumpfile_free(void *region);

/* ===== String-keyed hash map ===== */

/* A chained hash map from NUL-terminated keys to fixed-size values kept inside each node.
 * 32 bytes, also the form embedded in stored records: those may lie at any alignment, and the map
 * functions read the record through its byte offsets.  The functions work on the first 16 bytes;
 * the typed convention of callers stores the result of map_get_ in last_lookup of the maps they own
 * (the library leaves the maps stored in a loaded database untouched, so that their pages stay
 * shared between processes), and sets an 8-byte value by copying it into staging_value and calling
 * map_set_(m, key, &m->staging_value, 8).
 * A zero-filled record is an empty map. */
typedef struct map {
  void *buckets;           /* 0: bucket_count pointers to the first node of each chain, or NULL */
  uint32_t bucket_count;   /* 8: 0 or a power of two */
  uint32_t node_count;     /* 12 */
  void *last_lookup;       /* 16: value found by the caller's last lookup, or NULL */
  union {
    void *ptr;
    uint64_t u64;
    int64_t i64;
  } staging_value;         /* 24: the 8-byte value being set */
} map;

/* Iteration state: bucket_index 0xFFFFFFFF and node NULL before the first step (map_iter_). */
typedef struct map_iter {
  uint32_t bucket_index;
  void *node;
} map_iter;

/* Pointer to the key's value bytes, or NULL.  Only reads the map (also a map stored in a region). */
VREX_API void *map_get_(const map *m, const char *key);
/* Stores size bytes from value under key (overwrites in place when present: size must not exceed
 * the size the key was first stored with).  0 done, -1 out of memory (map unchanged). */
VREX_API int map_set_(map *m, const char *key, const void *value, int32_t size);
/* Adds 1 to the signed 32-bit value of key, or stores the int 1 with the given size (4 for an int)
 * when absent.  0 done, -1 out of memory. */
VREX_API int map_increment_int_(map *m, const char *key, int32_t size);
VREX_API void map_remove_(map *m, const char *key);
/* Releases every node and the bucket array; the first 16 bytes become zero, the rest stay. */
VREX_API void map_deinit_(map *m);
VREX_API map_iter map_iter_(void);
/* Next key in bucket order (within a chain, most recently linked first), or NULL at the end. */
VREX_API const char *map_next_(const map *m, map_iter *iter);
/* Value bytes of the iterator's current node, or NULL. */
VREX_API void *map_value_(map_iter *iter);

/* ===== Reverse-ordered set ===== */

/* A sorted set of reversed byte strings answering "does a text end with one of the set's texts?".
 * 24 bytes, also embedded in stored records (any alignment: the functions read it by offsets).
 * Items are NUL-terminated reversed texts, ordered byte by byte as signed chars, a proper prefix
 * first.  Array and items come from owner_region (brp_malloc) or, when it is NULL, the heap. */
typedef struct rev_set {
  char **items;          /* 0: capacity slots, items 0..item_count-1 in ascending order */
  uint32_t item_count;   /* 8 */
  uint32_t capacity;     /* 12: the set never grows beyond it */
  void *owner_region;    /* 16: region of the array and items, or NULL for the heap */
} rev_set;

#define VREX_REV_SET_NONE 0xFFFFFFFFu

/* Makes an empty set of the given capacity; when the array cannot be allocated the set is left
 * empty with capacity 0 (every insertion then fails). */
VREX_API void vrex_initialize_rev_ordered_set(rev_set *set, uint32_t capacity, void *region);
/* Index of the new or already present item; VREX_REV_SET_NONE when the set is full or the item
 * cannot be allocated (the set is then unchanged). */
VREX_API uint32_t vrex_rev_ordered_set_insert(rev_set *set, const char *text, uint32_t length);
/* Index of the item equal to the reversed text, or VREX_REV_SET_NONE. */
VREX_API uint32_t vrex_rev_ordered_find(const rev_set *set, const char *text, uint32_t length);
/* Index of an item the text ends with, met on the binary search path, or VREX_REV_SET_NONE. */
VREX_API uint32_t vrex_rev_ordered_find_partial(const rev_set *set, const char *text, uint32_t length);
/* Releases the items and the array; items and capacity keep their values (initialise again
 * before further use). */
VREX_API void vrex_deallocated_rev_ordered_set(rev_set *set);

/* ===== Region inspection ===== */

/* Read-only views of a region's block chain.  Stepping: pass NULL for the first block, then the
 * data address handed back; after the last block it wraps to the first.  *head receives the
 * block's head address, or 1 when there is no such block. */
VREX_API void *brp_get_next_region_info(const void *region, const void *p, uint64_t *head);
VREX_API void *brp_get_next_region_info_1(const void *region, const void *p, uint64_t *head);
/* The head at which the next allocation search starts (NULL before the first allocation). */
VREX_API void *brp_get_next_elem(const void *region);
VREX_API void *brp_get_next_elem_1(const void *region);
/* Sums of the data sizes of free and in-use blocks. */
VREX_API uint64_t brp_get_free(const void *region);
VREX_API uint64_t brp_get_free_1(const void *region);
VREX_API uint64_t brp_get_inuse(const void *region);
VREX_API uint64_t brp_get_inuse_1(const void *region);
/* One status letter per block and a NUL into buf (at most len bytes). */
VREX_API void brp_return_allocation_picture(const void *region, char *buf, uint64_t len);
VREX_API void brp_return_allocation_picture_1(const void *region, char *buf, uint64_t len);
/* Prints the block chain to standard output; the result of the last write (-1 when refused). */
VREX_API int brp_return_allocation_stdout(const void *region);
VREX_API int brp_return_allocation_stdout_1(const void *region);
/* 56 + requested_total + 11 * (request_count + 1): a region size holding every request so far. */
VREX_API uint64_t brp_summary_allocation_size(const void *region);

/* ===== Configuration, environment lookup and debug log ===== */

/* Internal configuration: a file of key=value lines (key and value trimmed, the later of two equal
 * keys wins, no comment syntax). Reading empties what was read before; always returns 0. */
VREX_API int vrex_read_internal_config(const char *path);
/* The stored value of key, or NULL when absent. Valid until the next read or free. */
VREX_API const char *vrex_get_config_key(const char *key);
VREX_API void vrex_free_internal_config(void);

/* A new copy of the variable's value when it is set, not empty and made only of letters, digits,
 * "-" and "_"; else a new copy of fallback when it is not NULL or empty; else NULL. NULL for a NULL
 * or empty name. The caller frees the result. */
VREX_API char *vrex_getenv(const char *name, const char *fallback);

/* Keeps path (not copied: the caller keeps it alive) and opens it as the malware directory; the
 * directory opened before is closed. NULL or "" leaves no directory open. */
VREX_API void vrex_set_malware_directory_config(const char *path);

VREX_API void vrex_check_test_enabled(void);
VREX_API int vrex_is_test_env_enabled(void);

/* Debug log modes of vrex_write_debug_log; any value other than 0, 1 and 2 ends a line. */
#define VREX_LOG_CONTINUE 0   /* the text alone */
#define VREX_LOG_LINE 1       /* "[SECONDS.MILLIS] " + text + line end, e.g. "[1767312000.007] " */
#define VREX_LOG_LINE_START 2 /* "[SECONDS.MILLIS] " + text (milliseconds always in three digits) */
#define VREX_LOG_LINE_END 3   /* text + line end */

/* Appends one formatted text (at most 15999 bytes) to the file path + "." + process id, opened and
 * closed per write. Returns 0, also when the file cannot be opened. */
VREX_API int vrex_write_debug_log(const char *path, int mode, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* The RCE logger mode of the calling thread (off in every new thread). */
VREX_API void vrex_reset_logger_rce(void);
VREX_API void vrex_set_logger_rce(void);
VREX_API int vrex_is_rce_logger_log_mode(void);

/* ===== Function-call parameters ===== */

/* A caller-owned list of copied strings; zero-initialise the header before the first append. */
typedef struct value_node {
  char *value;             /* owned copy of the value text */
  char *name;              /* owned copy of the name, or NULL */
  int32_t index;           /* 1 for the first node */
  struct value_node *next; /* NULL for the last node */
  int32_t limit;           /* length limit of the copy, capped at 1024 */
} value_node;

typedef struct value_list {
  value_node *head; /* NULL when empty */
  value_node *tail;
  int32_t count;
  int32_t failed; /* set to 1 when an append could not allocate; never reset */
} value_list;

/* Appends a copy of at most limit bytes of value (NULL taken as ""; limits above 1024 are capped)
 * and a whole copy of name when not NULL. 0, or -1 when memory runs out. */
VREX_API int vrex_add_func_param_value_add(value_list *list, const char *value, const char *name, int limit);
VREX_API int vrex_add_func_param_value(value_list *list, const char *value, const void *unused, int limit);
VREX_API int vrex_add_func_param(value_list *list, const char *value, int limit);
/* Frees every node; the list can be reused (its failed flag is kept). */
VREX_API void vrex_free_func_params(value_list *list);
/* Writes the values as one debug-log line "FUNC PARAMS name:v1,v2,...". */
VREX_API void vrex_print_params(const value_list *list, const char *function_name, const char *log_path);

/* The parameter table of the current call: ten slots of up to 1024 bytes. A text longer than 1024
 * bytes keeps its first 1024 bytes and is recorded with length 1023. 0, or -1 when all ten slots
 * are filled. The three adds are the same. */
VREX_API int vrex_add_func_param_new(const char *text, uint64_t length);
VREX_API int vrex_add_func_param_value_new(const char *text, uint64_t length);
VREX_API int vrex_add_func_param_value_add_new(const char *text, uint64_t length);
/* Empties the table (values stay in memory until overwritten). */
VREX_API void vrex_free_func_params_new(void);
/* Iterator: the value of slot *cursor with its recorded length, advancing the cursor; past the end
 * NULL, *cursor -1 and *length 0. */
VREX_API const char *vrex_get_params_new(int *cursor, int *length);
/* As vrex_get_params_new without advancing. */
VREX_API const char *vrex_get_params_index_new(int *index, int *length);
VREX_API int vrex_get_params_new_numb(void);
/* The raw form "PHPFP_A=value" of a filled slot, else NULL. */
VREX_API const char *vrex_get_params_new_raw(int index);
VREX_API void vrex_print_params_new(const char *function_name, const char *log_path);

/* Copies the first three bytes of the function's letter entry (flow code, a byte, a flag digit)
 * into out and returns out; NULL when the loaded model does not hook the function. */
VREX_API char *vrex_is_function_hooked(const char *function_name, char out[3]);
/* The parameter flags digit (third byte) of a letter entry. */
VREX_API int vrex_get_params_flags(const char *entry);
/* With flags bit 4, matches the parameters against the model's parameter patterns; with bit 2,
 * looks their domains up in its domain list. When something is found, upper-cases *code. */
VREX_API void vrex_param_check(char *code, const void *unused, int flags);

/* ===== Current script and server environment ===== */

/* Makes name the current script: cut at its first ":" (a "(line)" tail before it goes too), looked
 * up in wl_map (NULL: the loaded database's whitelist) for its whitelist entry. The name is copied;
 * the per-script rules lookup is cached while the same script stays current, and a name set anew
 * (also through the same pointer, with other contents) or a clear ends that cache's answer. NULL
 * clears the current script; a name beginning with "[" clears it only with force. Without force,
 * the name equal to the current one changes nothing. Names are cut to 4095 bytes. */
VREX_API void vrex_set_cur_php_fname(const char *name, map *wl_map, int force);
/* Cuts a PHP source-location suffix off name in place: "/a.php(12) : eval()'d code" -> "/a.php". */
VREX_API void vrex_extract_correct_php_script_name(char *name);
/* Clears the current script (its whitelist entry stays). */
VREX_API void vrex_free_cur_php_fname(void);
/* The current script's cleaned name; "" when none. Never NULL. */
VREX_API const char *vrex_get_cur_php_fname(void);

/* The server environment: saved entries NAME=value (at most 1024 bytes each) of the process
 * environment, in environment order; node names are NULL. */
VREX_API void vrex_init_global_server(void);
VREX_API void vrex_init_global_server_no_env(void);
/* Appends at most limit (capped at 1024) bytes of text (NULL taken as ""). */
VREX_API void vrex_add_value_to_global_server(const char *text, int limit);
VREX_API void vrex_clean_global_server(void);
VREX_API value_list *vrex_get_global_server(void);
/* 1 when the name of entry (its first length bytes, cut before a "=") is a saved variable name. */
VREX_API int vrex_need_save_env_variable(const char *entry, int length);
/* The saved name equal to the first length bytes of name, or NULL. */
VREX_API const char *vrex_env_filter_check(const char *name, unsigned length);
/* CRC-8 (polynomial 0x31, initial 0xFF, no reflection, no final XOR) of a NUL-terminated text. */
VREX_API uint8_t vrex_env_gencrc(const char *text);

/* ===== Rules database model ===== */

/* The root record of a first-generation rules database (2392 bytes, stored unaligned inside the
 * database region); its layout is read through the engine's own accessors only. */
typedef struct rules_root rules_root;

/* The current root: the loaded database's root, the all-zero root that carries only the whitelist
 * while the second-generation database is in use, or NULL when no database is loaded. */
VREX_API rules_root *vrex_get_global_data(void);

/* ===== Rules whitelist ===== */

/* Map from script name to whitelist entry (a reference into the whitelist read buffer).  A file is
 * version 3 (records of 4228 bytes: reserved 4, name 4096, 32 u32 rule identifiers) or version 4
 * (entries: u16 name length L, L name bytes, u8 count C, C u32 identifiers).  A nameless entry is
 * the global list.  Entries stay valid until the next read or vrex_free_wl_buffer. */
typedef struct map rules_whitelist;

/* Texts for hosts; the engine does not print them. */
VREX_API extern const char STR_WL_CORRUPTED[];
VREX_API extern const char STR_WL_INCOMPATIBLE[];

/* Reads the whitelist file at path into wl; with dump_fd >= 0 also writes a YAML-like listing of
 * the file to that descriptor.  Nothing is reported: a bad file loads nothing (a truncated
 * version-4 file keeps the entries before the first that does not fit). */
VREX_API void vrex_read_whitelist_from_file2(rules_whitelist *wl, const char *path, int dump_fd);
VREX_API void vrex_read_whitelist_from_file(rules_whitelist *wl, const char *path);
/* 1 when rule_id is exempt for the current script (its entry or the global list), else 0. */
VREX_API int vrex_is_file_white_listed(uint32_t rule_id);
/* Empties and releases wl (NULL allowed; its 32 bytes become zero) and forgets the global list. */
VREX_API void vrex_free_rules_whitelist(rules_whitelist *wl);
/* Returns from a heap read buffer to the built-in 100000-byte one. */
VREX_API void vrex_free_wl_buffer(void);

/* ===== Exclude list ===== */

/* A modification time as seconds and nanoseconds. */
typedef struct vrex_file_time {
  int64_t seconds;
  int64_t nanoseconds;
} vrex_file_time;

/* Modification time of the exclude-list file "pd-combined-compiled" of the data directory at its
 * last load; both 0 until a file is loaded.  Kept across vrex_free_exclude_list. */
VREX_API extern vrex_file_time stat_rgx_time;

/* Switches the exclude-list check on (non-zero, the default) or off (0). */
VREX_API void vrex_set_exclude_list_opt(int enabled);
/* Loads the list file when it is not empty and newer than stat_rgx_time (which then takes its
 * time, even when the file cannot be read).  text takes no part. */
VREX_API void vrex_load_exclude_list(const char *text);
/* Releases the loaded list; a later load does nothing until the file changes. */
VREX_API void vrex_free_exclude_list(void);

/* ===== File checks and hashing ===== */

/* SHA-256 of data[0, length) as 64 lower-case hexadecimal characters into out; no terminator. */
VREX_API void vrex_make_sha256_ex(const unsigned char *data, size_t length, char *out);
/* 1 when the directory fd holds an entry named by the SHA-256 of the absolute path of name (made
 * absolute against the directory of script_path), or of its target when name is a symbolic link
 * (one level); else 0, also when fd is below 0. */
VREX_API int vrex_check_if_file_marked_as_danger(const char *name, const char *script_path, int fd);
/* Request-start form for included files: 0 without a malware directory, for NULL and for names
 * containing "index.php"; otherwise the danger test with file as its own script path. */
VREX_API int vrex_precheck_params_for_inclusion_rinit(const char *file);
/* 1 when file (relative names taken against the current script's directory) is empty, missing,
 * NULL or ""; 0 when it has at least one byte. */
VREX_API int vrex_check_null_file_size(const char *file);
/* 1 when a common-recognizer match (recognizer 4) of a rule in 80000..119999 is a read-only read:
 * "file_get_contents", or "fopen" whose recorded second parameter is a 1- or 2-byte mode starting
 * with "r"/"R" and not "r+"/"R+"; else 0. */
VREX_API int vrex_check_open_read(const char *function, const void *ignored, int recognizer, uint32_t rule_id);

/* ===== Rule matcher ===== */

/* 1 when a false-positive pattern of the loaded database's global set matches subject: the
 * patterns listed for the current script (by the ending of its name), or, with fallback non-zero
 * and no list for the script, the patterns for every script.  0 when no database is loaded. */
VREX_API int vrex_check_fp(const char *subject, int subject_length, int fallback);

/* ===== Chain check and check result ===== */

/* Recognizer values of a check result. */
#define VREX_RECOGNIZER_NONE 0
#define VREX_RECOGNIZER_LOG 2      /* "Log recognizer": a report was asked for and nothing matched */
#define VREX_RECOGNIZER_COMMON 4   /* "Common recognizer": a rule of the database matched */
#define VREX_RECOGNIZER_INTERNAL 5 /* "Internal recognizer": identifier above 119999, or a match in RCE logger mode */

/* What a check found; the caller owns the record, every check fills it whole.  The strings belong
 * to the loaded database (or the per-script rules) and to the engine, and stay valid until those
 * are released. */
typedef struct check_result {
  int32_t result;        /* 1 a rule matched, or a report was asked for; 0 nothing matched */
  int32_t recognizer;    /* VREX_RECOGNIZER_* */
  int32_t chain_id;      /* low 32 bits of the matching rule's identifier; 0 when none */
  int32_t reserved;      /* 0 when a check returns */
  const char *rule_name; /* the matching rule's name, or NULL */
  const char *message;   /* the recognizer's text, or NULL when nothing matched */
  int32_t match_flag;    /* 0; 1 rule type 1 or identifier 80000..119999; 2 a danger-file-or-exclude-list
                            rule whose type is not 4 */
} check_result;

/* Checks one hooked call against the chains of the loaded database whose key equals key (key > 0)
 * or that are checked for every function, then against the per-script rules.  Rules below
 * min_level and request-start rules are skipped; the first match wins.  With report set, a check
 * without a match gives the log recognizer.  flow (flow_length bytes) may get its first byte
 * upper-cased.  The first argument is not used. */
VREX_API void vrex_check_chain(const void *unused, check_result *result, int report, const char *function,
                               char *flow, uint64_t flow_length, int min_level, int key);
/* 0 when the result came from the internal recognizer, else action. */
VREX_API int vrex_result_action(const check_result *result, int action);
/* Standard output, "%c\t%s\n" per line: every hooked function with its letter, then the letters
 * whose function is not hooked.  Nothing without a first-generation database. */
VREX_API void vrex_print_func_dict_letter(void);
/* Standard output: one line per letter of the hooked functions, with the function it stands for. */
VREX_API void vrex_print_func_dict(void);
/* Standard output, "%d\t%s\n": key and name of every chain checked for every function. */
VREX_API void vrex_print_groups_dict(void);
/* (b << 24) | ((a & 0xFF) << 16) | 1. */
VREX_API uint32_t vrex_make_anyop_old(int a, int b);
/* 1 when "eval" is a hooked function, or when no function letters are loaded; else 0. */
VREX_API int vrex_is_eval_in_func_list(void);

/* ===== Script rules ===== */

/* Empties the per-script rules cache: every rules file loaded since is released and looked up
 * again at its next use.  The index stays loaded until the database is released. */
VREX_API void vrex_free_queue(void);

/* ===== Database loading and release ===== */

/* Optional argument of vrex_make_global_copy (caller-owned, read only during the call). */
typedef struct load_options {
  /* A first-generation dump file (".rules" form) to load instead of the automatic choice, or NULL. */
  const char *dump_path;
  /* Application whose own whitelist "applications/<name>_rules_whitelist" is read, or NULL; a
   * name beginning with "-1" reads the default "rules_whitelist". */
  const char *application;
} load_options;

/* Load codes of vrex_make_global_copy. */
#define VREX_LOAD_OK 0                  /* a database is current */
#define VREX_LOAD_NO_LOCK_FILE 1        /* explicit dump_path, the lock file could not be opened */
#define VREX_LOAD_NOT_RESTORED 2        /* no database could be restored (or it is unsound) */
#define VREX_LOAD_NO_ROOT 3             /* the restored region has no root */
#define VREX_LOAD_LOCK_NOT_TAKEN 4      /* explicit dump_path, the lock could not be taken */

/* Makes the installed rules database current: the second-generation ".rules.v2" when it opens,
 * else the newer of "sigs/PA_RULES_VERSION/.rules" and ".rules" (its ".rulesdump" twin when not
 * older, else the dump file read under a shared lock on ".vrex-lock"), all in the install;
 * then reads the rules whitelist and the per-script rules index.  options may be NULL.
 * The install is the folder that the data directory's link ".vrex-current" names, resolved once
 * per load and kept open, under a shared lock that keeps the compiler from removing it, until
 * release (per-script rules read at check time come from it, however many installs came since), or
 * the data directory itself when there is no such link.  When the install holds a manifest
 * (".vrex-manifest"), every file is checked against its size and SHA-256 before use and a file
 * that does not match is refused (treated as a file that cannot be read); without trusted keys a
 * file that the compiler's fast-digest list ".vrex-manifest.xxh" covers is checked by its XXH3-128
 * instead, and its records are not walked again.  The lock file and
 * "applications/" whitelists are always taken from the data directory. 
 * Returns 0 when a database is current; 1 explicit dump_path and no lock file; 2 nothing could be
 * restored; 3 the restored region has no root; 4 explicit dump_path and the lock not taken.
 * Every failure leaves nothing loaded. */
VREX_API int vrex_make_global_copy(const load_options *options);
/* Releases everything the load holds (also the second-generation mapping); may be repeated. */
VREX_API void vrex_free_global_copy(void);
/* The data directory every installed file is read from, ending in "/"; never NULL. */
VREX_API const char *vrex_get_data_dir(void);
/* Path of the database file chosen last by an automatic load ("" before any); never NULL. */
VREX_API const char *vrex_get_current_db_path(void);
/* Signature of the mapped second-generation database (sign-extended), else of the current root,
 * else 0. */
VREX_API int64_t vrex_get_current_db_sig(void);
/* 1 when a fresh vrex_make_global_copy(NULL) would now load another install than the last load
 * (successful or not) read: the data directory's current-install link ".vrex-current" names
 * another install folder (or a folder made anew under the same name), appeared or went away; or, for a plain data directory without that link,
 * the database file the last load chose changed its identity (device, inode, size, modification
 * time), or with none chosen the data directory did.  0 when not.  1 before any load and after
 * vrex_free_global_copy.  Costs one readlink() and at most one stat(); an install being written is
 * never seen, as the compiler switches the link in one atomic rename.  A host that reloads between
 * requests calls it and, on 1, vrex_free_global_copy() and vrex_make_global_copy() again. */
VREX_API int vrex_install_changed(void);
/* 1 while the second-generation database is in use, else 0 (each load resets it); hosts may set it. */
VREX_API void vrex_set_database_version(int version);
VREX_API int vrex_get_database_version(void);

/* ===== Load report ===== */

/* What became of one file the last load looked at. */
#define VREX_LOAD_FILE_USED 1    /* read and in use */
#define VREX_LOAD_FILE_REFUSED 2 /* present but not used: reason says why */
#define VREX_LOAD_FILE_ABSENT 3  /* looked for and not there */

typedef void (*vrex_load_report_cb)(const char *file, int status, const char *reason, void *arg);
/* Calls cb once per file the last vrex_make_global_copy looked at, in the order it first looked at
 * each: both generations' database files, the whitelist, the per-script rules index and the rules
 * files read since (at check time), the exclude list, the manifest and the signature.  file is its
 * path (install folder included), status one of VREX_LOAD_FILE_*, reason "" when used, else a
 * short text such as "manifest digest mismatch", "not listed in the manifest", "unsigned manifest"
 * or "database built for a CPU feature this machine lacks".  A file looked at twice is reported
 * once, with the last verdict.  The report is emptied when a load starts and kept after release
 * (a failed load can be read back); at most 128 files are kept.  The strings are valid during
 * the call only; cb must not load or release.  Returns the number of files reported (cb may be
 * NULL to count). */
VREX_API int vrex_load_report(vrex_load_report_cb cb, void *arg);
/* Hex SHA-256 (64 lower-case digits) of the loaded install's manifest file ".vrex-manifest", as
 * sha256sum prints it; "" when nothing is loaded or the loaded install has no manifest.  Never
 * NULL; the text stays valid (and unchanged) until the next load or release. */
VREX_API const char *vrex_install_digest(void);
/* The generation of the database in use after the last load: 2 for ".rules.v2", 1 for a
 * first-generation database, 0 when nothing is loaded. */
VREX_API int vrex_loaded_generation(void);

/* ===== Second-generation database ===== */

/* A hooked function's record inside the mapped ".rules.v2" file (read through the engine only).
 * Addresses of records stay valid until the next vrex_pd_database_init or release. */
typedef struct pd_function pd_function;

/* Replaces the first and/or second candidate location of ".rules.v2" (NULL keeps that one).
 * Only the references are kept: the strings must stay alive. */
VREX_API void vrex_pd_set_v2_database_paths(const char *first_path, const char *second_path);
/* Maps the newer of the two candidate files: 1 when a valid database is mapped, else 0. */
VREX_API int vrex_pd_database_init(void);
/* Releases the scratch space, the mapping and the descriptor; harmless when nothing is mapped. */
VREX_API void vrex_pd_database_deinit(void);
/* Writes the three-byte information code of a record (no terminating NUL). */
VREX_API void vrex_pd_database_make_info(const pd_function *function, char *info);

/* ===== Second-generation checks ===== */

/* Checks one hooked call against the rules of function, a record of the mapped second-generation
 * database: its selected Hyperscan scans over the flow (flow_length bytes), the recorded parameters
 * and the current script, then its rules of at least min_level whose chain has this key (key not 0)
 * or applies to every function, and that the whitelist does not exempt for the current script.
 * When no rule matches and the database allows it, the per-script rules decide; they may
 * upper-case the first byte of flow, as vrex_check_chain does, so flow must be writable.  A
 * matching rule that depends on a parameter condition upper-cases the newest flow entry.  With
 * report set, a check without a match gives the log recognizer.  Nothing matches while no
 * second-generation database is mapped. */
VREX_API void vrex_pd_database_check(check_result *result, const pd_function *function, const char *flow,
                                     uint64_t flow_length, int report, int min_level, int key);
/* The request-start record of the mapped database checked over data: 0 when nothing is mapped, else
 * 1 (result is written only when a rule matches, and is never cleared). */
VREX_API int vrex_pd_database_check_rinit(check_result *result, int min_level, int key, const char *data,
                                          uint64_t data_length);
/* Request-start check: the second-generation request-start record when that database is mapped,
 * else the request-start rules of the first-generation chains (with path given to target
 * detection).  Fills result; with report set, no match gives the log recognizer. */
VREX_API void vrex_check_chain_rinit(check_result *result, int report, int min_level, int key, const char *path);

/* Called once per hooked function: its name (NULL when it has none); its letter entry of the
 * first-generation function map (letter, a byte, a flag digit) or NULL; whether it has a letter;
 * whether it is flagged; its second-generation record or NULL. */
typedef void (*vrex_function_callback)(const char *name, const char *letter_entry, int has_letter, int flagged,
                                       const pd_function *record);
/* Reports the read-mode record (when there is one) and then every record of the function table of
 * the mapped database: 1, or 0 when nothing is mapped (nothing reported). */
VREX_API int vrex_pd_database_func_foreach(vrex_function_callback callback);
/* The second-generation enumeration when a database is mapped (returns 1); else every function of
 * the first-generation function map, then the flagged functions that have no letter (returns 0). */
VREX_API int vrex_func_foreach(vrex_function_callback callback);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VREX_VREX_H */
