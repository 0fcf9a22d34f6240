#include "server/settings.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "lib/ascii.h"

ServerOptionTable server_options(ServerSettings& settings) {
  return {{
      {"l", OPT_TEXT, settings.log_name},
      {"log", OPT_TEXT, settings.log_name},
      {"c", OPT_ON, &settings.clear_screen},
      {"cls", OPT_ON, &settings.clear_screen},
      {"k", OPT_ON, &settings.clear_keyboard},
      {"ckb", OPT_ON, &settings.clear_keyboard},
      {"q", OPT_NUMBER, &settings.queue_number},
      {"queue", OPT_NUMBER, &settings.queue_number},
      {"p", OPT_NUMBER, &settings.default_class},
      {"prtyc", OPT_NUMBER, &settings.default_class},
      {"standby", OPT_ON, &settings.standby},
      {"outmax", OPT_NUMBER, &settings.output_kib},
      {"outtotal", OPT_NUMBER, &settings.output_total_mib},
      {"", OPT_GROUP_END, nullptr},
      {"/v", OPT_ON, &settings.version},
      {"-v", OPT_ON, &settings.version},
      {"ver", OPT_ON, &settings.version},
      {"/?", OPT_ON, &settings.help},
      {"-?", OPT_ON, &settings.help},
      {"--version", OPT_ON, &settings.version},
      {"--help", OPT_ON, &settings.help},
      {"", OPT_TABLE_END, nullptr},
  }};
}

namespace {

// The value of a LOG= or L= argument, or null for any other.
const char* log_value(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return nullptr;
  const std::string name(argument.substr(0, equals));
  if (!names_equal_ignoring_case(name.c_str(), "log") && !names_equal_ignoring_case(name.c_str(), "l")) {
    return nullptr;
  }
  return argument.data() + equals + 1;
}

// The option parser keeps the first 79 characters of a text; cut, a log's
// name would name another file, so the last one given is taken whole.
std::string take_whole_log_name(int count, const char* const* arguments, ServerSettings& settings) {
  for (int i = count - 1; i > 0; --i) {
    const char* value = log_value(arguments[i]);
    if (value == nullptr) continue;
    const std::size_t length = std::strlen(value);
    if (length >= sizeof settings.log_name) {
      return "The log file name is " + std::to_string(length) + " characters long; at most " +
             std::to_string(sizeof settings.log_name - 1) + " fit";
    }
    std::memcpy(settings.log_name, value, length + 1);
    break;
  }
  return "";
}

bool names_an_option(std::string_view argument, const ServerOptionTable& table) {
  const std::string name(argument.substr(0, argument.find('=')));
  return std::any_of(table.begin(), table.end(), [&name](const OptionEntry& row) {
    return row.name[0] != '\0' && names_equal_ignoring_case(row.name, name.c_str());
  });
}

}  // namespace

std::string read_server_settings(int count, const char* const* arguments, ServerSettings& settings) {
  static_assert(sizeof settings.log_name >= kOptionTextCapacity);
  ServerOptionTable table = server_options(settings);
  parse_command_line(count, arguments, table.data());
  for (int i = 1; i < count; ++i) {
    if (!names_an_option(arguments[i], table)) settings.ignored_arguments.emplace_back(arguments[i]);
  }
  settings.queue_number = std::clamp(settings.queue_number, kLowestQueue, kHighestQueue);
  settings.default_class =
      std::clamp(settings.default_class, kLowestDefaultClass, kHighestDefaultClass);
  settings.output_kib = std::max(settings.output_kib, 0);
  settings.output_total_mib = std::max(settings.output_total_mib, 0);
  return take_whole_log_name(count, arguments, settings);
}
