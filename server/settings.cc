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
      {"onend", OPT_TEXT, settings.on_end_command},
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

// A text setting the option parser would cut at 79 characters, and what it is.
struct WholeText {
  const char* names[2];  // the keyword and its short form, or null
  char* target;
  std::size_t size;
  const char* what;
};

// The value of an argument of one of the names, or null for any other.
const char* value_of(std::string_view argument, const WholeText& text) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return nullptr;
  const std::string name(argument.substr(0, equals));
  for (const char* own : text.names) {
    if (own != nullptr && names_equal_ignoring_case(name.c_str(), own)) return argument.data() + equals + 1;
  }
  return nullptr;
}

// Cut, a log's name would name another file and a command line would run
// another command, so the last one given is taken whole.
std::string take_whole(int count, const char* const* arguments, const WholeText& text) {
  for (int i = count - 1; i > 0; --i) {
    const char* value = value_of(arguments[i], text);
    if (value == nullptr) continue;
    const std::size_t length = std::strlen(value);
    if (length >= text.size) {
      return std::string(text.what) + " is " + std::to_string(length) + " characters long; at most " +
             std::to_string(text.size - 1) + " fit";
    }
    std::memcpy(text.target, value, length + 1);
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
  static_assert(sizeof settings.on_end_command >= kOptionTextCapacity);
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
  const WholeText whole[] = {
      {{"log", "l"}, settings.log_name, sizeof settings.log_name, "The log file name"},
      {{"onend", nullptr}, settings.on_end_command, sizeof settings.on_end_command, "The ONEND command"},
  };
  for (const WholeText& text : whole) {
    if (std::string refused = take_whole(count, arguments, text); !refused.empty()) return refused;
  }
  return "";
}
