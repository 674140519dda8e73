// Writes the second-generation database of the host tests to the path given. The Hyperscan
// databases in it are compiled for the processor this program sees, so the tests that run php under
// valgrind (which hides some processor features) run this program under valgrind too.
#include <cstdio>
#include <exception>
#include <string>

#include "host_rules.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    const std::string bytes = vrex::testing::build_pd_database(vrex::php_host::second_generation()).bytes;
    FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
      std::perror(argv[1]);
      return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written) {
      std::perror(argv[1]);
      return 1;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
