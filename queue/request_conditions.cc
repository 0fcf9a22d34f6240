/*
 * Turns a post's conditions into stored text, wording for people and a sleep limit. Parsing leans
 * on the id rules: an id holds no space or colon, so both can separate.
 */
#include "queue/request_conditions.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "lib/text_format.h"

namespace vorn::queue {

using lib::escape_control_bytes;

int64_t calendar_seconds_now() { return static_cast<int64_t>(std::time(nullptr)); }

const timespec* time_until(int64_t next_at, timespec* room) {
  constexpr int64_t kLongestAtSleep = 60;
  if (next_at == 0) return nullptr;
  *room = timespec{static_cast<time_t>(std::clamp<int64_t>(next_at - calendar_seconds_now(), 0, kLongestAtSleep)), 0};
  return room;
}

std::string dependency_names(const PostConditions& conditions, const char* separator) {
  std::string text;
  for (const Dependency& dependency : conditions.after) {
    if (!text.empty()) text += separator;
    text += dependency.number != 0 ? std::to_string(dependency.number) : escape_control_bytes(dependency.id);
  }
  return text;
}

std::string format_dependencies(const std::vector<Dependency>& after) {
  std::string text;
  for (const Dependency& dependency : after) {
    if (!text.empty()) text += ' ';
    text += dependency.id + ":" + std::to_string(dependency.number);
  }
  return text;
}

// On false, after may still hold the items read before the bad one.
bool parse_dependencies(std::string_view text, std::vector<Dependency>* after) {
  after->clear();
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view item = text.substr(0, end);
    const std::size_t colon = item.rfind(':');
    Dependency dependency;
    if (colon == std::string_view::npos) return false;
    dependency.id = std::string(item.substr(0, colon));
    const std::string_view number = item.substr(colon + 1);
    // Number 0, for no short id, is let through here because parse_short_id refuses zero;
    // dependency.number then keeps its default.
    if (!is_request_id_text(dependency.id) || (number != "0" && !parse_short_id(number, &dependency.number))) {
      return false;
    }
    after->push_back(std::move(dependency));
    // The last item has no space after it: for "a:7" end is 3, and removing 4 characters would run
    // past the view.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return true;
}

std::string dependency_failed_text(const std::string& id, const Dependency& failed) {
  const std::string named = failed.number != 0 ? std::to_string(failed.number) + " (" + failed.id + ")" : failed.id;
  return "Did not run " + id + ": " + named + ", which it waited for (AFTEROK), did not exit 0";
}

}  // namespace vorn::queue
