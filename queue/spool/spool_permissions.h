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

#include <string>

#include "queue/job_request.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"

// The least uid a root server runs a job as; the accounts below are the system's.
inline constexpr uid_t kLeastPosterUid = 1000;

class SpoolPermissions {
 public:
  // Learns the queue's owner (the user of its server) from its directory.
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
  // Whether this user may post the request: one the server will run as
  // this user, or a special command or high class from an operator.
  Status may_post(const JobRequest& request) const;

 private:
  uid_t user_ = 0;
  uid_t owner_ = 0;
  bool team_ = false;  // the queue is a team's (team_spool.h)
  bool operator_ = true;
};

#endif  // VORN_QUEUE_SPOOL_SPOOL_PERMISSIONS_H_
