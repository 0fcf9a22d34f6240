// Test helper: sets (or, with null, removes) environment variables for one
// scope and puts the old values back afterwards.
#ifndef VORN_TESTS_PLATFORM_SCOPED_ENVIRONMENT_H_
#define VORN_TESTS_PLATFORM_SCOPED_ENVIRONMENT_H_

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Keeps the old values in a list: the constructor copies each one before it puts the new value,
// and the destructor puts the list back. The environment belongs to the whole process, so
// instances that set the same name must end in the reverse order of their making.
class ScopedEnvironment {
 public:
  using Setting = std::pair<const char*, const char*>;

  explicit ScopedEnvironment(std::initializer_list<Setting> settings) {
    for (const auto& [name, value] : settings) {
      const char* old = std::getenv(name);
      // The old value is copied because setenv may invalidate getenv's pointer. nullopt keeps an
      // unset variable apart from an empty one.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      put(name, value);
    }
  }
  ~ScopedEnvironment() {
    // Backwards, so that a name listed twice ends at its first saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      put(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void put(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#endif  // VORN_TESTS_PLATFORM_SCOPED_ENVIRONMENT_H_
