// Test helper: the local users that the root-only tests run things as.
//
// They are made once, before any test runs, by `scripts/setup test`: test
// processes that ran useradd side by side rewrote the password database
// under each other, and a lookup in between (initdb's, say) found no user.
#ifndef VORN_TESTS_SUPPORT_TEST_USERS_H_
#define VORN_TESTS_SUPPORT_TEST_USERS_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace vorn {

// The users that scripts/setup makes; keep the two lists the same.
inline constexpr const char* kDatabaseOwnerUser = "vornd-pg";   // runs the scratch PostgreSQL
inline constexpr const char* kReliabilityUser = "vornd-rel";    // a hostile local user
inline constexpr const char* kUnprivilegedServerUser = "vornd-e2e";  // runs a server
// Members of a team queue: ordinary accounts in the posting group "vornd";
// the operator is also in "vornd-operators".
inline constexpr const char* kTeamMemberA = "vornd-member-a";
inline constexpr const char* kTeamMemberB = "vornd-member-b";
inline constexpr const char* kTeamOperator = "vornd-operator";

struct TestUser {
  uid_t uid;
  gid_t gid;
};

// The named user, or nullopt with *problem saying how to make it.
std::optional<TestUser> find_test_user(const char* name, std::string* problem);

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_TEST_USERS_H_
