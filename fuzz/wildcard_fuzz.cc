// A text and a pattern, split at the first NUL byte.
#include "fuzz/fuzz_input.h"
#include "lib/matching.h"

using vorn::lib::match_wildcard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = split_at_nul(data, size);
  const std::string pattern = parts.size() > 1 ? parts[1] : std::string();
  match_wildcard(parts[0].c_str(), pattern.c_str());
  return 0;
}
