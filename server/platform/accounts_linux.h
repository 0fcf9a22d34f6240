// Accounts from the password and group databases. The server's file calls
// take a user's rights through the thread's filesystem ids and groups.
#ifndef VORN_SERVER_PLATFORM_ACCOUNTS_LINUX_H_
#define VORN_SERVER_PLATFORM_ACCOUNTS_LINUX_H_

#include "server/platform/accounts.h"

namespace vorn::server {

class LinuxAccountService : public AccountService {
 public:
  // Learns the server's own groups, which act_as(nullptr) gives back.
  LinuxAccountService();
  uid_t server_uid() const override;
  std::optional<JobUser> find_user(uid_t uid) override;
  std::optional<JobUser> find_user(const std::string& name) override;
  bool act_as(const JobUser* user) override;

 private:
  std::vector<gid_t> server_groups_;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_ACCOUNTS_LINUX_H_
