// vrex_flow_check: checks one call flow against the installed rules database.
//   vrex_flow_check FUNCTION FLOW [SCRIPT]
// Prints the recognizer, the chain identifier and the result of one chain check with key 0.
#include <cstdio>
#include <cstring>

#include <vrex/vrex.h>

namespace {

// Stands for the script when none is given: a name that no rule or whitelist entry names.
const char kTestScript[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs("Should be arg 1 & 2: vrex_flow_check mail \"ev|kl|fg\"\n", stderr);
    std::fputs("First arg is function name(for is_mail rules), second - flow", stderr);
    return 255;
  }
  const char *function = argv[1];
  char *flow = argv[2];
  const std::size_t flow_length = std::strlen(flow);
  if (flow_length == 0) {
    std::fputs("Flow shouldn't be empty\n", stderr);
    return 254;
  }

  if (vrex_make_global_copy(nullptr) != 0) {
    std::fputs("Can't read .rules file\n", stderr);
    return 252;
  }

  // After the load: setting the script looks it up in the whitelist just read.
  const char *script = argc >= 4 && argv[3] != nullptr ? argv[3] : kTestScript;
  vrex_set_cur_php_fname(script, nullptr, 0);

  check_result result;
  std::memset(&result, 0, sizeof result);
  vrex_check_chain(nullptr, &result, 0, function, flow, flow_length, 0, 0);

  std::printf("RECOGNIZER: %d\n", result.recognizer);
  std::printf("CHAIN_ID: %d\n", result.chain_id);
  std::printf("RESULT: %d\n", result.result);
  std::fflush(stdout);

  vrex_free_queue();
  vrex_free_global_copy();
  return 0;
}
