/*
 * Turns an account name into its user and group ids.
 */
#include "support/test_users.h"

#include <pwd.h>

namespace vorn {

std::optional<TestUser> find_test_user(const char* name, std::string* problem) {
  const passwd* entry = getpwnam(name);
  if (entry == nullptr) {
    *problem = std::string("the test user ") + name + " does not exist: run scripts/setup test as root";
    return std::nullopt;
  }
  // Copied out, since the next getpwnam may overwrite entry.
  return TestUser{entry->pw_uid, entry->pw_gid};
}

}  // namespace vorn
