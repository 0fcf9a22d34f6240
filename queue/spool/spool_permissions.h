// Who may do what on a spool queue, as this process's user. A poster acts
// on its own requests only; anyone who may post may look; operators (root,
// the queue's owner, members of the operators' group) act on every request
// and alone hold the queue, post special commands or a class above regular.
// On a team's spool the kernel stands behind these (the sticky posting
// areas keep each file its owner's, the rest is root's) and the server
// checks who asked for an end; the client checks first so that a refusal
// says why.
#ifndef VORN_QUEUE_SPOOL_SPOOL_PERMISSIONS_H_
#define VORN_QUEUE_SPOOL_SPOOL_PERMISSIONS_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "queue/job_request.h"
#include "queue/least_uid.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// The name of the file in a queue's directory where its server publishes
// its rules for posters: "most_waiting_per_poster N\nleast_uid U\n", N the
// most requests of one poster that may wait at once
// ($VORND_MOST_WAITING_PER_POSTER of the server, 0 for no bound) and U the
// least uid whose jobs it runs ($VORND_LEAST_UID, least_uid.h).
inline constexpr char kPosterRulesName[] = "rules";

// Publishes the server's rules (kPosterRulesName) on a team's spool: for a
// serving server.
Status publish_poster_rules(FileSystem& fs, const std::string& queue_directory);

// For the server, which holds the bound on each poster's waiting requests
// also against a member who posts around vorn: the waiting elements of
// poster's (its file's owner, under a name of its own) past the bound in
// delivery order, the one it has just taken counting as the first. Empty
// for an operator, and without a bound.
std::vector<std::string> waiting_past_bound(FileSystem& fs, const std::string& queue_directory, uid_t poster);
// Why such an element is set aside.
std::string past_bound_reason(uid_t poster);

class SpoolPermissions {
 public:
  // Learns the queue's owner (the user of its server) from its directory,
  // and the rules its server published.
  Status load(FileSystem& fs, const std::string& queue_directory);

  // Whether this user posts to another's queue (a member of a team's).
  bool is_member() const { return user_ != owner_; }
  bool is_operator() const { return operator_; }

  // Whether this user may `verb` (cancel, move, ...) a request of poster's
  // ("" when unknown: then the kernel alone judges); kErrorNotPermitted
  // saying why when not.
  Status may_act_on(const std::string& id, const std::string& poster, const char* verb) const;
  // Whether this user may hold or release the queue (verb says which).
  Status may_hold(const char* verb) const;
  // Whether this user may change what only the queue's owner can: the hold,
  // what is kept aside, another's file in a sticky area (verb says what).
  // Anyone else may not: the kernel would refuse it, and this says why
  // first.
  Status may_change_owners(const char* verb) const;
  // Whether the queue is a team's (team_spool.h).
  bool is_team() const { return team_; }
  // Whether this user asks the queue's server for what only the owner can
  // change, as the server carries it out (operator_asks.h): a member of a
  // team's queue, who is not root (an operator for anything, any member
  // for its own kept-aside requests).
  bool asks_server() const { return team_ && user_ != 0; }
  // Whether this user may post the request: one the server will run as
  // this user, or a special command or high class from an operator.
  Status may_post(const JobRequest& request) const;
  // Whether one more may wait with `waiting` of this user's in line.
  Status may_add_waiting(std::size_t waiting) const;
  // The most requests of one poster that may wait at once; 0 for no bound.
  std::size_t most_waiting() const { return operator_ ? 0 : most_waiting_; }

 private:
  uid_t user_ = 0;
  uid_t owner_ = 0;
  bool team_ = false;  // the queue is a team's (team_spool.h)
  bool operator_ = true;
  std::size_t most_waiting_ = 0;
  uid_t least_uid_ = kDefaultLeastUid;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_PERMISSIONS_H_
