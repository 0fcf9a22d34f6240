#include "queue/postgres/poster_refusals.h"

#include <pwd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "queue/least_uid.h"

namespace vorn::queue {

namespace {

// The roles that may log in and post, granted vornd_posters or the table
// itself, superusers included.
constexpr const char* kPostingRoles =
    "SELECT rolname FROM pg_roles WHERE rolcanlogin AND rolname <> session_user "
    "AND has_any_column_privilege(oid, 'vornd.requests', 'INSERT') ORDER BY rolname";

constexpr std::size_t kLargestBuffer = 1 << 20;

// The local user named name: its uid, or none when there is no such user.
// False when the password database could not say.
bool find_local_uid(const std::string& name, std::optional<uid_t>* uid) {
  std::vector<char> buffer(16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kLargestBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) return false;
    *uid = found == nullptr ? std::nullopt : std::optional<uid_t>(found->pw_uid);
    return true;
  }
}

// Why a server run as root would not run role's requests; "" when it would.
std::string refusal_of(const std::string& role, const std::optional<uid_t>& uid, uid_t least_uid) {
  const std::string said = "role " + role + " ";
  if (!uid) {
    return said + "has no local user on the machine of this queue's server, which runs each request as the "
                  "local user of the same name as the role that posted it";
  }
  if (*uid == 0) return said + "is root's name on the machine of this queue's server, which runs no request as root";
  if (*uid < least_uid) {
    return said + "is the local user of uid " + std::to_string(*uid) + " on the machine of this queue's server, below " +
           kLeastUidVariable + " (" + std::to_string(least_uid) + "): system accounts run no jobs";
  }
  return "";
}

// A text[] literal of items, each quoted, so that any name reads back as
// itself.
std::string text_array(const std::vector<std::string>& items) {
  std::string literal = "{";
  for (const std::string& item : items) {
    if (literal.size() > 1) literal += ',';
    literal += '"';
    for (const char c : item) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  return literal + "}";
}

}  // namespace

Status find_poster_refusals(PgConnection& connection, uid_t least_uid, PosterRefusals* refusals) {
  refusals->clear();
  PgResult roles;
  Status status = connection.run(kPostingRoles, {}, &roles);
  for (int row = 0; status.ok() && row < roles.rows(); ++row) {
    const std::string role = roles.text(row, 0);
    std::optional<uid_t> uid;
    if (!find_local_uid(role, &uid)) continue;
    std::string refusal = refusal_of(role, uid, least_uid);
    if (!refusal.empty()) (*refusals)[role] = std::move(refusal);
  }
  return status;
}

Status publish_poster_refusals(PgConnection& connection, int queue, const PosterRefusals& refusals) {
  std::vector<std::string> roles;
  std::vector<std::string> lines;
  for (const auto& [role, line] : refusals) {
    roles.push_back(role);
    lines.push_back(line);
  }
  return connection.run(
      "UPDATE vornd.servers SET poster_refusals = jsonb_object($2::text[], $3::text[]) WHERE queue = $1::int",
      {number_param(queue), text_param(text_array(roles)), text_param(text_array(lines))});
}

}  // namespace vorn::queue
