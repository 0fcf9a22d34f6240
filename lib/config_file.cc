#include "lib/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/ascii.h"
#include "lib/date_format.h"
#include "lib/text_edit.h"

namespace vorn::lib {

namespace {

constexpr std::size_t kLineBufferSize = 80;
// fgets keeps a byte of its limit for the terminator, so a piece holds at
// most 78 characters and a value, after its name and separator, at most 77.
constexpr int kReadLimit = 79;
// Deep enough for any sensible layout of files, shallow enough that a chain
// of includes can never run the process out of stack or descriptors.
constexpr int kMaxIncludeDepth = 16;

// One configuration file being read, with the files that include it, so an
// include cycle is caught at its first repetition.
struct OpenConfigFile {
  const OpenConfigFile* includer;
  dev_t device;
  ino_t inode;
  int depth;
};

// The file's headline is already on standard output; the reason follows on
// the error output, as the standard error report would give it.
[[noreturn]] void end_process(const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", reason);
  std::exit(1);
}

[[noreturn]] void end_unreadable(const char* file_name, const char* reason) {
  std::printf("\aError opening '%s' for read", file_name);
  end_process(reason);
}

bool is_being_read(const OpenConfigFile* file, const struct stat& info) {
  for (; file != nullptr; file = file->includer) {
    if (file->device == info.st_dev && file->inode == info.st_ino) return true;
  }
  return false;
}

void read_file(const char* file_name, OptionEntry* table, const OpenConfigFile* includer);

void apply_line(char* line, OptionEntry* table, const OpenConfigFile& file) {
  clean_line(line);
  if (line[0] == ';') return;
  char value[kLineBufferSize] = {};
  char* separator = std::strchr(line, '=');
  if (separator == nullptr) separator = std::strchr(line, ' ');
  if (separator != nullptr) {
    *separator = '\0';
    std::snprintf(value, sizeof value, "%s", separator + 1);
  }
  if (names_equal_ignoring_case(line, "include")) {
    read_file(value, table, &file);
    return;
  }
  for (OptionEntry* row = table; row->kind != OPT_TABLE_END; ++row) {
    if (names_equal_ignoring_case(row->name, line)) apply_option_value(*row, value);
  }
}

void read_file(const char* file_name, OptionEntry* table, const OpenConfigFile* includer) {
  const int depth = includer == nullptr ? 1 : includer->depth + 1;
  if (depth > kMaxIncludeDepth) end_unreadable(file_name, "Include files nested more than 16 deep");
  std::FILE* file = std::fopen(file_name, "re");
  if (file == nullptr) end_unreadable(file_name, std::strerror(errno));
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) end_unreadable(file_name, std::strerror(errno));
  if (is_being_read(includer, info)) end_unreadable(file_name, "The file includes itself");

  const OpenConfigFile self{includer, info.st_dev, info.st_ino, depth};
  char line[kLineBufferSize];
  while (std::fgets(line, kReadLimit, file) != nullptr) apply_line(line, table, self);
  // A directory, say, opens but cannot be read: stop with a message rather
  // than take a half-read file for a whole one.
  if (std::ferror(file)) {
    const int error = errno;
    std::printf("\aError reading '%s'", file_name);
    end_process(std::strerror(error));
  }
  std::fclose(file);
}

int32_t int_target(const OptionEntry& row) { return *static_cast<const int32_t*>(row.target); }

void write_row(std::FILE* file, const OptionEntry& row) {
  switch (row.kind) {
    case OPT_COMMENT:
      std::fprintf(file, "; %s\n;\n", row.name);
      break;
    case OPT_ON:
      if (int_target(row) != 0) std::fprintf(file, "%s\n;\n", row.name);
      break;
    case OPT_OFF:
      if (int_target(row) == 0) std::fprintf(file, "%s\n;\n", row.name);
      break;
    case OPT_TEXT:
      std::fprintf(file, "%s=%s\n;\n", row.name, static_cast<const char*>(row.target));
      break;
    case OPT_HEAP_TEXT: {
      // A row that holds no text is written with an empty value.
      const char* held = static_cast<const char*>(row.target);
      std::fprintf(file, "%s=%s\n;\n", row.name, held == nullptr ? "" : held);
      break;
    }
    case OPT_NUMBER:
    case OPT_NUMBER_B:
      std::fprintf(file, "%s=%d\n;\n", row.name, static_cast<int>(int_target(row)));
      break;
    case OPT_DATE:
      std::fprintf(file, "%s=%s\n;\n", row.name, format_date_stamp(int_target(row)));
      break;
    default:  // unknown kind codes are never written
      break;
  }
}

}  // namespace

void read_config_file(const char* file_name, OptionEntry* table) { read_file(file_name, table, nullptr); }

void write_config_file(const char* file_name, OptionEntry* table) {
  std::FILE* file = std::fopen(file_name, "we");
  if (file == nullptr) {
    const int error = errno;
    std::printf("\aError opening '%s' for write", file_name);
    end_process(std::strerror(error));
  }
  std::fputs(";\n", file);
  for (const OptionEntry* row = table; row->kind != OPT_GROUP_END && row->kind != OPT_TABLE_END; ++row) {
    write_row(file, *row);
  }
  // A full disk must not pass for a saved configuration.
  const bool written = !std::ferror(file);
  if (std::fclose(file) != 0 || !written) {
    const int error = errno;
    std::printf("\aError writing '%s'", file_name);
    end_process(std::strerror(error));
  }
}

}  // namespace vorn::lib
