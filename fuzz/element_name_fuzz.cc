// Any text as a name found in a waiting area, and as a queue name: a name
// that parses is exactly the one format_element_name writes for what it
// parsed to, and a queue path never leaves the queues directory.
#include <string>
#include <string_view>

#include "queue/spool/spool_layout.h"

using vorn::queue::ElementName;
using vorn::queue::format_element_name;
using vorn::queue::parse_element_name;
using vorn::queue::queue_relative_path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ElementName name;
  if (parse_element_name(text, &name) && format_element_name(name) != text) __builtin_trap();

  const std::string relative = queue_relative_path(text);
  if (!relative.empty()) {
    if (relative.rfind("queues/", 0) != 0 || relative.find('\0') != std::string::npos) __builtin_trap();
    for (std::size_t start = 0; start <= relative.size();) {
      std::size_t end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      const std::string_view part(relative.data() + start, end - start);
      if (part.empty() || part == "." || part == "..") __builtin_trap();
      start = end + 1;
    }
  }
  return 0;
}
