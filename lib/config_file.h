// Configuration files: an option table's saved group written to a text file,
// and such files (or hand-written ones, with include lines) read back.
#ifndef VORN_LIB_CONFIG_FILE_H_
#define VORN_LIB_CONFIG_FILE_H_

#include "lib/options.h"

namespace vorn::lib {

// Applies every line of the file, and of the files it includes, in file order.
// A file that cannot be opened or read ("\aError reading '<name>'"), an
// include cycle or too deep a nesting prints a message and ends the process
// with exit code 1.
void read_config_file(const char* file_name, OptionEntry* table);

// Creates or empties the file and writes the table's saved group. A file
// that cannot be opened, or whose writing or closing fails (a full disk, say:
// "\aError writing '<name>'"), prints a message and ends the process with
// exit code 1, so a cut-short file is never taken for a saved one.
void write_config_file(const char* file_name, OptionEntry* table);

}  // namespace vorn::lib

#endif  // VORN_LIB_CONFIG_FILE_H_
