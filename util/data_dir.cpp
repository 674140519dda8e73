// The data directory as the library was built with it (or as a test set it), for hosts' messages.
#include <vrex/vrex.h>

#include "util/paths.h"

extern "C" VREX_API const char *vrex_get_data_dir(void) { return vrex::data_dir(); }
