// The end-to-end harness's programs on a pseudo-terminal, built into this
// binary as well: one harness serves both kinds of test.
#include "e2e/pty_session.cc"
