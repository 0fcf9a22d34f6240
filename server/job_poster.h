// Whom a request's job runs as. A server run as root serves a team: each
// job runs as its poster, the local user the store vouches for (on a spool
// the element file's owner, on a database the local user named like the
// posting role), and its directory and job log are reached with that
// user's rights. A server run as anyone else runs only its own user's.
#ifndef VORN_SERVER_JOB_POSTER_H_
#define VORN_SERVER_JOB_POSTER_H_

#include <string>

#include "server/server_state.h"

namespace vorn::server {

// "alice (uid 1001)", "uid 1001", "role alice" or "an unknown poster".
std::string describe(const queue::Poster& poster);

// Sets server.poster, server.job_user and server.poster_refusal for the
// current request. Returns "" when its job may run, else why not, for the
// request to be set aside. A request of the server's own user or role runs
// as the server, as on a queue of one user. On a server run as root any
// other runs as its poster, refused when that is root (a role mapped to
// uid 0), has no local account, or has a uid below
// server.settings.least_uid; on any other server it is refused.
std::string choose_job_user(ServerState& server);

// The server's file calls made with the job's user's rights for as long as
// it lives (the server's own for a request of its own user). For a refused
// poster, or when the rights cannot be taken, taken() is false and nothing
// may be done on the poster's behalf.
class PosterRights {
 public:
  explicit PosterRights(ServerState& server);
  ~PosterRights();
  PosterRights(const PosterRights&) = delete;
  PosterRights& operator=(const PosterRights&) = delete;
  bool taken() const { return taken_; }

 private:
  AccountService& accounts_;
  bool acting_ = false;
  bool taken_ = false;
};

// Appends the text as one line to the request's job log, with its poster's
// rights; for a refused poster, or when the rights cannot be taken, it is
// not written.
void append_job_log(ServerState& server, const queue::JobRequest& request, const std::string& text);

// The same line to the server log and the job log.
void log_to_both(ServerState& server, const queue::JobRequest& request, const std::string& text);

}  // namespace vorn::server

#endif  // VORN_SERVER_JOB_POSTER_H_
