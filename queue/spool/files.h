// Small file helpers of the spool and its history.
#ifndef VORN_QUEUE_SPOOL_FILES_H_
#define VORN_QUEUE_SPOOL_FILES_H_

#include <cstddef>
#include <string>

#include "lib/file_io.h"
#include "queue/status.h"

// Writes a whole small file (0600, never through a symbolic link), flushed
// to disk when flush; on failure the file is removed again.
Status write_file(const std::string& path, const void* data, std::size_t size, bool flush);

// Flushes a directory, so that names made or moved in it survive a crash.
Status sync_directory(const std::string& directory);

#endif  // VORN_QUEUE_SPOOL_FILES_H_
