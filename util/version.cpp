// The library's version text, made from the public header's numbers at compile time.
#include "vrex/vrex.h"

#define VREX_STR2(x) #x
#define VREX_STR(x) VREX_STR2(x)

extern "C" VREX_API const char *vrex_version(void) {
  return VREX_STR(VREX_VERSION_MAJOR) "." VREX_STR(VREX_VERSION_MINOR) "." VREX_STR(VREX_VERSION_PATCH);
}
