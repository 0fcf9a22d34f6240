#include "lib/file_routines.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "lib/date_parse.h"

namespace vorn::lib {

namespace {

constexpr std::size_t kCopyBlockSize = 16384;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

struct PackedStamp {
  uint16_t date_word;
  uint16_t time_word;
};

// A modification time in the FAT directory-entry layout: local time, two
// seconds resolution, the years 1980 to 2107. Nothing for times outside them.
std::optional<PackedStamp> pack_file_stamp(std::time_t time) {
  std::tm local{};
  if (!local_time_fields(time, &local)) return std::nullopt;
  const int years_since_1980 = local.tm_year - 80;
  if (years_since_1980 < 0 || years_since_1980 > 127) return std::nullopt;
  const int seconds = std::min(local.tm_sec, 59);  // a leap second has no slot
  return PackedStamp{
      static_cast<uint16_t>(years_since_1980 << 9 | (local.tm_mon + 1) << 5 | local.tm_mday),
      static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | seconds / 2)};
}

std::optional<std::time_t> regular_file_time(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mtime;
}

// Only '*' and '?' are wildcards in our names; the other characters fnmatch
// would treat specially are escaped so that they match themselves.
std::string wildcard_glob(const std::string& pattern) {
  std::string glob;
  for (char character : pattern) {
    if (character == '[' || character == '\\') glob += '\\';
    glob += character;
  }
  return glob;
}

// The directory search: the modification time of the first regular file that
// the name matches. Wildcards may stand in the last component only; they
// match dot files too, and directories, devices and the like never match.
std::optional<std::time_t> first_match_time(const char* name) {
  const std::string path(name);
  const std::size_t slash = path.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string last = path.substr(prefix.size());
  if (last.find_first_of("*?") == std::string::npos) return regular_file_time(path);

  DirectoryHandle directory(opendir(prefix.empty() ? "." : prefix.c_str()));
  if (directory == nullptr) return std::nullopt;
  const std::string glob = wildcard_glob(last);
  while (const dirent* entry = readdir(directory.get())) {
    if (fnmatch(glob.c_str(), entry->d_name, 0) != 0) continue;
    if (auto time = regular_file_time(prefix + entry->d_name)) return time;
  }
  return std::nullopt;
}

int32_t saturated_count(int64_t count) {
  return static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
}

// Opens the destination for writing without emptying it yet, so that a
// destination that turns out to be the source itself loses nothing.
FileHandle open_destination(const char* destination, const struct stat& source_info) {
  const int descriptor = open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) return nullptr;
  struct stat info {};
  const bool usable = fstat(descriptor, &info) == 0 &&
                      !(info.st_dev == source_info.st_dev && info.st_ino == source_info.st_ino) &&
                      (!S_ISREG(info.st_mode) || ftruncate(descriptor, 0) == 0);
  std::FILE* file = usable ? fdopen(descriptor, "wb") : nullptr;
  if (file == nullptr) close(descriptor);
  return FileHandle(file);
}

}  // namespace

CalendarTime unpack_file_stamp(uint16_t date_word, uint16_t time_word) {
  const int seconds = (time_word & 0x1F) * 2;
  const int minutes = (time_word >> 5) & 0x3F;
  const int hours = time_word >> 11;
  const int day = date_word & 0x1F;
  const int month = (date_word >> 5) & 0x0F;
  const int years_since_1980 = date_word >> 9;
  if (seconds > 59 || minutes > 59 || hours > 23 || month > 12) return -1;
  std::tm fields{};
  fields.tm_sec = seconds;
  fields.tm_min = minutes;
  fields.tm_hour = hours;
  fields.tm_mday = day;  // day 0 or 31 April is normalised, like any date mktime takes
  fields.tm_mon = month - 1;  // month 0 becomes December of the year before
  fields.tm_year = years_since_1980 + 80;
  return local_calendar_time(fields);
}

CalendarTime file_modified_time(const char* name) {
  const std::optional<std::time_t> time = first_match_time(name);
  if (!time) return 0;
  const std::optional<PackedStamp> stamp = pack_file_stamp(*time);
  return stamp ? unpack_file_stamp(stamp->date_word, stamp->time_word) : -1;
}

int32_t file_exists(const char* name) { return first_match_time(name) ? 1 : 0; }

int32_t copy_file(const char* destination, const char* source, int copy_stamp) {
  FileHandle in(std::fopen(source, "rbe"));
  if (in == nullptr) return -1;
  struct stat source_info {};
  // A directory opens but never reads; refuse it before the destination is emptied.
  if (fstat(fileno(in.get()), &source_info) != 0 || S_ISDIR(source_info.st_mode)) return -1;
  FileHandle out = open_destination(destination, source_info);
  if (out == nullptr) return -1;
  std::unique_ptr<char[]> block(new (std::nothrow) char[kCopyBlockSize]);
  if (block == nullptr) return -1;

  int64_t count = 0;
  std::size_t got = 0;
  do {
    got = std::fread(block.get(), 1, kCopyBlockSize, in.get());
    if (std::fwrite(block.get(), 1, got, out.get()) != got) return -1;
    count += static_cast<int64_t>(got);
  } while (got == kCopyBlockSize);
  if (std::ferror(in.get()) || std::fflush(out.get()) != 0) return -1;

  if (copy_stamp != 0) {
    // Everything is flushed, so nothing written later can move the stamp.
    const timespec times[2] = {{0, UTIME_OMIT}, source_info.st_mtim};
    futimens(fileno(out.get()), times);
  }
  if (std::fclose(out.release()) != 0) return -1;
  return saturated_count(count);
}

int32_t copy_file_if_newer(const char* destination, const char* source) {
  const CalendarTime source_time = file_modified_time(source);
  const CalendarTime destination_time = file_modified_time(destination);
  if (destination_time < source_time) return copy_file(destination, source, 1);
  return -2;
}

}  // namespace vorn::lib
