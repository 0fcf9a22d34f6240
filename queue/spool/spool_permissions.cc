#include "queue/spool/spool_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "queue/spool/files.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

// The highest class a poster that is no operator may ask for.
constexpr int32_t kRegularClass = 2;

constexpr char kMostWaitingWord[] = "most_waiting_per_poster ";

// The count the text starts with; 0 (no bound) for none.
std::size_t parse_count(std::string_view text) {
  std::size_t count = 0;
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

constexpr char kLeastUidWord[] = "least_uid ";

// The count after word on its line of the rules; none without that line.
std::optional<std::size_t> rule_value(std::string_view rules, const char* word) {
  for (std::size_t start = 0; start < rules.size();) {
    const std::size_t end = std::min(rules.find('\n', start), rules.size());
    const std::string_view line = rules.substr(start, end - start);
    if (line.starts_with(word)) return parse_count(line.substr(std::strlen(word)));
    start = end + 1;
  }
  return std::nullopt;
}

// The server's bound on each poster's waiting requests; 0 for none.
std::size_t most_waiting_setting() {
  const char* setting = std::getenv("VORND_MOST_WAITING_PER_POSTER");
  return setting != nullptr ? parse_count(setting) : 0;
}

}  // namespace

std::vector<std::string> waiting_past_bound(FileSystem& fs, const std::string& queue_directory, uid_t poster) {
  const std::size_t most = most_waiting_setting();
  if (most == 0 || is_spool_operator(poster, geteuid())) return {};
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  std::vector<std::string> names;
  // Unread now, they are looked at again at the poster's next take.
  static_cast<void>(sorted_names(fs, waiting, &names));
  std::vector<std::string> past;
  std::size_t counted = 1;  // the one taken
  for (const std::string& name : names) {
    ElementName parsed;
    struct stat info{};
    // Another's file under a name of the poster's is set aside for that
    // alone, and counts against nobody.
    if (!parse_element_name(name, &parsed) || parsed.poster != poster ||
        fs.lstat(join_path(waiting, name), &info) != 0 || info.st_uid != poster) {
      continue;
    }
    if (++counted > most) past.push_back(name);
  }
  return past;
}

std::string past_bound_reason(uid_t poster) {
  return "its poster, " + user_name(poster) + ", had more requests waiting than the " +
         std::to_string(most_waiting_setting()) + " that VORND_MOST_WAITING_PER_POSTER lets each have";
}

Status publish_poster_rules(FileSystem& fs, const std::string& queue_directory) {
  // A private spool has one poster, its operator, whom no rule binds.
  struct stat queue{};
  if (fs.stat(queue_directory, &queue) != 0 || !is_team_owned(queue)) return {};
  const std::string rules = kMostWaitingWord + std::to_string(most_waiting_setting()) + "\n" + kLeastUidWord +
                            std::to_string(least_uid_setting()) + "\n";
  // A team's members read it: root made it the group's (spool_layout.h).
  constexpr mode_t kReadableByTheGroup = 0640;
  return write_file(fs, join_path(queue_directory, kPosterRulesName), rules.data(), rules.size(), false,
                    kReadableByTheGroup);
}

Status SpoolPermissions::load(FileSystem& fs, const std::string& queue_directory) {
  struct stat info{};
  if (const int error_number = fs.stat(queue_directory, &info); error_number != 0) {
    return status_from_errno("cannot examine", queue_directory, error_number);
  }
  user_ = geteuid();
  owner_ = info.st_uid;
  team_ = is_team_owned(info);
  operator_ = is_spool_operator(user_, owner_);
  // No rules (no server has served the queue yet) bind no one.
  char text[128] = {};
  int fd = -1;
  if (fs.open(join_path(queue_directory, kPosterRulesName), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd) == 0) {
    std::size_t got = 0;
    if (fs.read(fd, text, sizeof text - 1, &got) == 0) {
      const std::string_view rules(text, got);
      most_waiting_ = rule_value(rules, kMostWaitingWord).value_or(0);
      least_uid_ = static_cast<uid_t>(rule_value(rules, kLeastUidWord).value_or(kDefaultLeastUid));
    }
    fs.close(fd);
  }
  return {};
}

Status SpoolPermissions::may_add_waiting(std::size_t waiting) const {
  if (most_waiting() == 0 || waiting < most_waiting_) return {};
  return {kErrorNotPermitted, "the queue takes at most " + std::to_string(most_waiting_) +
                                  " waiting requests of each poster, and " + std::to_string(waiting) +
                                  " of yours wait: post it once one has started"};
}

Status SpoolPermissions::may_act_on(const std::string& id, const std::string& poster, const char* verb) const {
  if (operator_ || poster.empty() || poster == user_name(user_)) return {};
  return {kErrorNotPermitted, id + " was posted by " + poster + ": only its poster or an operator may " + verb + " it"};
}

Status SpoolPermissions::may_hold(const char* verb) const {
  if (!operator_) {
    return {kErrorNotPermitted, "only an operator (root, or a member of the operators' group) may " +
                                    std::string(verb) + " this queue"};
  }
  return asks_server() ? Status{} : may_change_owners((std::string(verb) + " this queue").c_str());
}

Status SpoolPermissions::may_change_owners(const char* verb) const {
  if (user_ == owner_ || user_ == 0) return {};
  return {kErrorNotPermitted, "on a team's queue only root may " + std::string(verb)};
}

Status SpoolPermissions::may_post(const JobRequest& request) const {
  // Read by value: the packed field may sit at any address.
  const int32_t priority_class = request.priority_class;
  const bool special = is_special_command(request);
  if (!operator_ && special) return {kErrorNotPermitted, "only an operator may post a special command"};
  if (!operator_ && priority_class > kRegularClass) {
    return {kErrorNotPermitted, "only an operator may post at a class above REGULAR (2)"};
  }
  // Root runs each job of a team as its poster, never as root or a system account.
  if (!team_ || special) return {};
  if (user_ == 0) return {kErrorNotPermitted, "a team's queue runs no job as root: post it as its user"};
  if (user_ < least_uid_) {
    return {kErrorNotPermitted, "a team's queue runs no job of a system account (uid " + std::to_string(user_) +
                                    ", below " + std::to_string(least_uid_) + ")"};
  }
  return {};
}

}  // namespace vorn::queue
