// Small file helpers of the spool and its history, over the file-system seam.
#ifndef VORN_QUEUE_SPOOL_FILES_H_
#define VORN_QUEUE_SPOOL_FILES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "queue/spool/file_system.h"
#include "queue/status.h"

// directory + "/" + name
std::string join_path(const std::string& directory, const std::string& name);

// Writes a whole small file (0600, never through a symbolic link), flushed
// to disk when flush; on failure the file is removed again and the status
// says "cannot write <path>".
Status write_file(FileSystem& fs, const std::string& path, const void* data, std::size_t size,
                  bool flush);

// Flushes a directory, so that names made or moved in it survive a crash.
Status sync_directory(FileSystem& fs, const std::string& directory);

// Renames from to `to`, refusing (EEXIST) to replace a name already there:
// two posts must never become one. Returns 0 or the errno value.
int rename_without_replacing(FileSystem& fs, const std::string& from, const std::string& to);

// The names in directory but "." and "..", sorted. On failure *names holds
// those read before it.
Status sorted_names(FileSystem& fs, const std::string& directory, std::vector<std::string>* names);

#endif  // VORN_QUEUE_SPOOL_FILES_H_
