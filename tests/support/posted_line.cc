/*
 * Takes a post's line apart by its fixed words and leaves the id empty when they are missing.
 */
#include "support/posted_line.h"

#include <charconv>

namespace vorn {

PostedLine parse_posted_line(std::string_view text) {
  PostedLine posted;
  constexpr std::string_view kPrefix = "posted ";
  const std::size_t end = text.find(" to queue ");
  if (!text.starts_with(kPrefix) || end == std::string_view::npos) return posted;
  const std::string_view head = text.substr(kPrefix.size(), end - kPrefix.size());
  const std::size_t open = head.find(" (");
  if (open == std::string_view::npos || !head.ends_with(')')) {
    posted.id = std::string(head);
    return posted;
  }
  std::from_chars(head.data(), head.data() + open, posted.number);
  // For "42 (ff-4711)" open is 2 and the size 12, so seven characters from 4 on are the id.
  posted.id = std::string(head.substr(open + 2, head.size() - open - 3));
  return posted;
}

}  // namespace vorn
