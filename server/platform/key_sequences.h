// The PC keys that a terminal's key sequences stand for: the scan code a
// PC keyboard gives for a key alone or with Shift, Ctrl or Alt held, read
// from xterm's and the Linux console's escape sequences.
#ifndef VORN_SERVER_PLATFORM_KEY_SEQUENCES_H_
#define VORN_SERVER_PLATFORM_KEY_SEQUENCES_H_

#include <string>

namespace vorn::server {

// The scan code of no PC key: what a broken or unknown sequence gives.
inline constexpr int kNoScanCode = 0;

// The scan code of the control sequence ESC <introducer> <body> <final_byte>,
// introducer '[' or 'O' and body its parameter bytes: ESC [ A, ESC O P,
// ESC [ 1 ; 3 S, ESC [ 1 5 ~. kNoScanCode for one that names no PC key.
int scan_code_of_sequence(char introducer, const std::string& body, int final_byte);

// The scan code of the Linux console's F1..F5, ESC [ [ A .. ESC [ [ E, by
// the letter that ends it; kNoScanCode for any other byte.
int linux_console_function_key(int letter);

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_KEY_SEQUENCES_H_
