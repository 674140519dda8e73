/* A minimal host built against an installed vrex: it checks that the library it runs with is the
 * version of the header it was compiled with, and records a call in the flow. */
#include <stdio.h>
#include <string.h>

#include <vrex/vrex.h>

#define STR2(x) #x
#define STR(x) STR2(x)

int main(void) {
  const char *built = STR(VREX_VERSION_MAJOR) "." STR(VREX_VERSION_MINOR) "." STR(VREX_VERSION_PATCH);
  const char *loaded = vrex_version();
  if (strcmp(built, loaded) != 0) {
    fprintf(stderr, "header %s, library %s\n", built, loaded);
    return 1;
  }
  vrex_queue_buffer_init(0);
  vrex_queue_buffer_add('e');
  vrex_queue_buffer_add('b');
  if (strcmp(vrex_queue_buffer_string(), "b|e|") != 0) {
    fprintf(stderr, "flow %s\n", vrex_queue_buffer_string());
    return 1;
  }
  printf("vrex %s\n", loaded);
  return 0;
}
