// Any file content through the configuration reader. Include lines are left
// out: they name other files, and a missing one ends the process by design.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "lib/config_file.h"
#include "lib/options.h"
#include "lib/text_edit.h"

namespace {

bool mentions_include(const uint8_t* data, std::size_t size) {
  std::string lowered(reinterpret_cast<const char*>(data), size);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("include") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (mentions_include(data, size)) return 0;
  static const std::string path = "/tmp/vorn-fuzz-config-" + std::to_string(getpid());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  int32_t on = 0, off = 1, number = 0, date = 0;
  char text[kOptionTextCapacity] = "";
  OptionEntry table[] = {
      {"note", OPT_COMMENT, nullptr}, {"on", OPT_ON, &on},       {"off", OPT_OFF, &off},
      {"text", OPT_TEXT, text},       {"heap", OPT_HEAP_TEXT, nullptr},
      {"n", OPT_NUMBER, &number},     {"date", OPT_DATE, &date}, {"", OPT_GROUP_END, nullptr},
      {"", OPT_TEXT, text},           {"", OPT_TABLE_END, nullptr},
  };
  read_config_file(path.c_str(), table);
  release_heap_texts(table);
  return 0;
}
