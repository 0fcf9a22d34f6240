#include "support/scoped_environment.h"

#include <cstdlib>

namespace vorn {

namespace {

void put(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::initializer_list<Setting> settings) {
  for (const auto& [name, value] : settings) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    put(name, value);
  }
}

// Backwards, so a name set twice gets its first old value back.
ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    put(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
  }
}

}  // namespace vorn
