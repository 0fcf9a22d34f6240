// Test helper: sets (or, with null, removes) environment variables for one
// scope and puts the old values back afterwards.
#ifndef VORN_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_
#define VORN_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

class ScopedEnvironment {
 public:
  using Setting = std::pair<const char*, const char*>;

  explicit ScopedEnvironment(std::initializer_list<Setting> settings);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_
