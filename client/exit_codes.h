// The exit codes of vorn, the same for every action.
#ifndef VORN_CLIENT_EXIT_CODES_H_
#define VORN_CLIENT_EXIT_CODES_H_

inline constexpr int kExitDone = 0;           // posted, listed, cancelled, help or version shown
inline constexpr int kExitRefused = 1;        // the command line asked for what vorn will not do
inline constexpr int kExitSpoolUnusable = 2;  // the spool could not be made, read or written

#endif  // VORN_CLIENT_EXIT_CODES_H_
