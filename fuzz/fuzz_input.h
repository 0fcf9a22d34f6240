// Turns a fuzzer's bytes into the terminated texts the routines take.
#ifndef VORN_FUZZ_FUZZ_INPUT_H_
#define VORN_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes split at each NUL into terminated texts (the last one included).
inline std::vector<std::string> split_at_nul(const uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  return parts;
}

#endif  // VORN_FUZZ_FUZZ_INPUT_H_
