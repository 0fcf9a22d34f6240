// Any file content through the configuration reader, with include lines.
// The bytes split at NUL into a main file and up to two files it may
// include as "inc1" and "inc2". A file may include only files after it, so
// there is never a cycle; an input whose include lines name anything else
// is skipped, since a missing or self-including file ends the process by
// design.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/ascii.h"
#include "lib/config_file.h"
#include "lib/options.h"
#include "lib/text_edit.h"

using vorn::lib::OPT_COMMENT;
using vorn::lib::OPT_DATE;
using vorn::lib::OPT_GROUP_END;
using vorn::lib::OPT_HEAP_TEXT;
using vorn::lib::OPT_NUMBER;
using vorn::lib::OPT_OFF;
using vorn::lib::OPT_ON;
using vorn::lib::OPT_TABLE_END;
using vorn::lib::OPT_TEXT;
using vorn::lib::OptionEntry;
using vorn::lib::clean_line;
using vorn::lib::kOptionTextCapacity;
using vorn::lib::names_equal_ignoring_case;
using vorn::lib::read_config_file;
using vorn::lib::release_heap_texts;

namespace {

constexpr std::size_t kFiles = 3;
const char* const kNames[kFiles] = {"main", "inc1", "inc2"};

// The include target of one line as the reader takes it apart, or "" when
// the line includes nothing.
std::string included_name(const std::string& piece) {
  char line[80];
  std::snprintf(line, sizeof line, "%s", piece.c_str());
  clean_line(line);
  if (line[0] == ';') return "";
  char* separator = std::strchr(line, '=');
  if (separator == nullptr) separator = std::strchr(line, ' ');
  std::string value;
  if (separator != nullptr) {
    *separator = '\0';
    value = separator + 1;
  }
  return names_equal_ignoring_case(line, "include") ? (value.empty() ? std::string(1, '\0') : value) : "";
}

// True when every include line of file `index` names a later file. The
// reader takes lines in pieces of at most 78 characters.
bool includes_only_later_files(const std::string& content, std::size_t index, std::size_t files) {
  for (std::size_t at = 0; at < content.size();) {
    std::size_t end = content.find('\n', at);
    end = end == std::string::npos ? content.size() : end + 1;
    if (end - at > 78) end = at + 78;
    const std::string target = included_name(content.substr(at, end - at));
    at = end;
    if (target.empty()) continue;
    bool later = false;
    for (std::size_t k = index + 1; k < files; ++k) later = later || target == kNames[k];
    if (!later) return false;
  }
  return true;
}

const std::string& private_directory() {
  static const std::string path = "/tmp/vorn-fuzz-config-" + std::to_string(getpid());
  return path;
}

void remove_private_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(private_directory(), ignored);
}

// Relative include names resolve in a directory of this process's own.
void enter_private_directory() {
  static bool entered = false;
  if (entered) return;
  mkdir(private_directory().c_str(), 0700);
  if (chdir(private_directory().c_str()) != 0) std::abort();
  std::atexit(remove_private_directory);
  entered = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> contents = split_at_nul(data, size);
  if (contents.size() > kFiles) contents.resize(kFiles);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (!includes_only_later_files(contents[i], i, contents.size())) return 0;
  }
  enter_private_directory();
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::remove(kNames[i]);
    if (i >= contents.size()) continue;
    FILE* file = std::fopen(kNames[i], "wb");
    if (file == nullptr) return 0;
    std::fwrite(contents[i].data(), 1, contents[i].size(), file);
    std::fclose(file);
  }

  int32_t on = 0, off = 1, number = 0, date = 0;
  char text[kOptionTextCapacity] = "";
  OptionEntry table[] = {
      {"note", OPT_COMMENT, nullptr}, {"on", OPT_ON, &on},       {"off", OPT_OFF, &off},
      {"text", OPT_TEXT, text},       {"heap", OPT_HEAP_TEXT, nullptr},
      {"n", OPT_NUMBER, &number},     {"date", OPT_DATE, &date}, {"", OPT_GROUP_END, nullptr},
      {"", OPT_TEXT, text},           {"", OPT_TABLE_END, nullptr},
  };
  read_config_file(kNames[0], table);
  release_heap_texts(table);
  return 0;
}
