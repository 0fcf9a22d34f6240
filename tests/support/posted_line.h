// What vorn says of a post, "posted 42 (ff-...-4711) to queue 1" (or, for
// a request without a short id, "posted ff-...-4711 to queue 1"), taken
// apart for the tests.
#ifndef VORN_TESTS_SUPPORT_POSTED_LINE_H_
#define VORN_TESTS_SUPPORT_POSTED_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

struct PostedLine {
  std::string id;       // the long id; "" when the text is no post's line
  uint64_t number = 0;  // the short id; 0 for none
};

// The first line of text, when it is a post's.
PostedLine parse_posted_line(std::string_view text);

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_POSTED_LINE_H_
