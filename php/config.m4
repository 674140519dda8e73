dnl Build with the PHP tool chain: phpize && ./configure --enable-vrex-host && make
dnl The engine's header and library are found with pkg-config (module "vrex").
PHP_ARG_ENABLE([vrex-host],
  [whether to enable the vrex host],
  [AS_HELP_STRING([--enable-vrex-host], [Drive the vrex rules engine (libvrex.so)])],
  [no])

if test "$PHP_VREX_HOST" != "no"; then
  PKG_CHECK_MODULES([VREX], [vrex])
  PHP_EVAL_INCLINE([$VREX_CFLAGS])
  PHP_EVAL_LIBLINE([$VREX_LIBS], [VREX_HOST_SHARED_LIBADD])
  PHP_SUBST([VREX_HOST_SHARED_LIBADD])
  PHP_NEW_EXTENSION([vrex_host], [module.c settings.c hooks.c call_check.c args.c audit_log.c reload.c metrics.c], [$ext_shared])
fi
