/*
 * Decides which local user a request's job runs as, or why it is refused, and writes to the job's
 * log with that user's rights. choose_job_user must run first for each request: it sets
 * server.job_user and server.poster_refusal, which PosterRights then reads. An empty refusal with
 * no job_user means the server's own rights are used.
 */
#include "server/job_poster.h"

#include "lib/log.h"
#include "server/settings.h"

namespace vorn::server {

using lib::append_log_line;
using queue::JobRequest;
using queue::Poster;
using queue::kLeastUidVariable;

std::string describe(const Poster& poster) {
  if (poster.uid) {
    const std::string uid = "uid " + std::to_string(*poster.uid);
    return poster.name.empty() ? uid : poster.name + " (" + uid + ")";
  }
  return poster.name.empty() ? "an unknown poster" : "role " + poster.name;
}

namespace {

// On a spool the uid is the truth; a database's role is mapped to the
// local user of the same name.
std::optional<JobUser> find_poster(AccountService& accounts, const Poster& poster) {
  if (poster.uid) return accounts.find_user(*poster.uid);
  if (poster.name.empty()) return std::nullopt;
  return accounts.find_user(poster.name);
}

std::string refuse_for_root_server(ServerState& server, const Poster& poster) {
  const std::optional<JobUser> user = find_poster(server.platform.accounts, poster);
  // A uid settles the matter alone. Without one, the name "root" is refused even if no account of
  // that name is found.
  const bool root = poster.uid ? *poster.uid == 0 : (user && user->uid == 0) || poster.name == "root";
  if (root) return "its poster, " + describe(poster) + ", is root, and a server run as root runs no other's job as root";
  if (!user) return "its poster, " + describe(poster) + ", has no local account to run it as";
  if (user->uid < server.settings.least_uid) {
    return "its poster, " + user->name + ", has uid " + std::to_string(user->uid) + ", below " +
           kLeastUidVariable + " (" + std::to_string(server.settings.least_uid) +
           "): system accounts run no jobs";
  }
  server.job_user = user;
  return "";
}

std::string refuse_poster(ServerState& server) {
  // Returning here leaves job_user empty, so no rights are switched for the server's own requests.
  if (server.platform.queue.posted_by_server(server.current_request)) return "";
  if (server.platform.accounts.server_uid() != 0) {
    return "it was posted by " + describe(server.poster) +
           ", and a server not run by root runs only its own user's requests";
  }
  return refuse_for_root_server(server, server.poster);
}

}  // namespace

std::string choose_job_user(ServerState& server) {
  server.poster = server.platform.queue.request_poster(server.current_request);
  // Clears the user of the request before, which a refused one would otherwise inherit.
  server.job_user.reset();
  server.poster_refusal = refuse_poster(server);
  return server.poster_refusal;
}

PosterRights::PosterRights(ServerState& server) : accounts_(server.platform.accounts) {
  if (!server.poster_refusal.empty()) return;
  acting_ = server.job_user.has_value();
  // When there is no one to act as, the rights count as taken without a switch, and the destructor
  // has nothing to give back.
  taken_ = !acting_ || accounts_.act_as(&*server.job_user);
}

// Giving root's rights back to root cannot fail: its capabilities allow it.
PosterRights::~PosterRights() {
  if (acting_ && taken_) accounts_.act_as(nullptr);
}

// The rights last until this function returns. If they are not taken, the line is left out.
void append_job_log(ServerState& server, const JobRequest& request, const std::string& text) {
  const PosterRights rights(server);
  if (rights.taken()) append_log_line(request.log_file, "%s", text.c_str());
}

void log_to_both(ServerState& server, const JobRequest& request, const std::string& text) {
  append_log_line(server.settings.log_name, "%s", text.c_str());
  append_job_log(server, request, text);
}

}  // namespace vorn::server
