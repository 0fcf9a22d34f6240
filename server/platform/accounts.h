// The accounts seam: who the server runs as, the local users its jobs may
// run as, and taking a user's rights for the server's own file calls.
#ifndef VORN_SERVER_PLATFORM_ACCOUNTS_H_
#define VORN_SERVER_PLATFORM_ACCOUNTS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::server {

// A local user as the password and group databases give it, all a job run
// as that user needs.
struct JobUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // every group of the user's, as a login gets them
  std::string home;
  std::string shell;  // "/bin/sh" when the database names none
};

class AccountService {
 public:
  virtual ~AccountService() = default;
  // The user the server runs as (its effective uid): only a server run as
  // root (0) runs jobs as their posters.
  virtual uid_t server_uid() const = 0;
  // The user with this uid or this name; nullopt when there is none.
  virtual std::optional<JobUser> find_user(uid_t uid) = 0;
  virtual std::optional<JobUser> find_user(const std::string& name) = 0;
  // From now on the server's file calls (opens, chdir) are checked as
  // user's, or as the server's own again with null. False, with errno set
  // and the server's own rights in force, when they cannot be taken.
  virtual bool act_as(const JobUser* user) = 0;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_ACCOUNTS_H_
