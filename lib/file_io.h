// Small helpers over the system's file calls, shared by every unit that
// writes a file or a terminal.
#ifndef VORN_LIB_FILE_IO_H_
#define VORN_LIB_FILE_IO_H_

#include <cstddef>
#include <string>

namespace vorn::lib {

// Writes all size bytes, going on after EINTR and short writes. False with
// errno set on failure (EIO when the system wrote nothing and said nothing).
bool write_all(int fd, const void* data, std::size_t size);

// The current directory, or "" when it cannot be read.
std::string current_directory();

// path made absolute against the current directory; "" when it is relative
// and the current directory cannot be read. An absolute path (or "") is
// returned as it is.
std::string absolute_path(const std::string& path);

}  // namespace vorn::lib

#endif  // VORN_LIB_FILE_IO_H_
