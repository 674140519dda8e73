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

#ifdef __cplusplus
extern "C" {
#endif

/* ===== Path, string and number utilities ===== */

/* ===== Flow and prepared buffers ===== */

/* ===== Counters and statistics ===== */

/* ===== Region allocator ===== */

/* ===== Region dump files ===== */

/* ===== String-keyed hash map ===== */

/* ===== Reverse-ordered set ===== */

/* ===== Region inspection ===== */

/* ===== Configuration, environment lookup and debug log ===== */

/* ===== Function-call parameters ===== */

/* ===== Current script and server environment ===== */

/* ===== Rules database model ===== */

/* ===== Rules whitelist ===== */

/* ===== Exclude list ===== */

/* ===== File checks and hashing ===== */

/* ===== Chain check and check result ===== */

/* ===== Script rules ===== */

/* ===== Database loading and release ===== */

/* ===== Second-generation database ===== */

/* ===== Second-generation checks ===== */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VREX_VREX_H */
