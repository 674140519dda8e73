/* Compiled as C11 with -pedantic -Werror: the public header must stay valid C. */
#include <vrex/vrex.h>

int vrex_header_c_check(void);
int vrex_header_c_check(void) { return 0; }
