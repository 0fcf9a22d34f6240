#include "server/settings.h"

#include <algorithm>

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
      {"", OPT_GROUP_END, nullptr},
      {"/v", OPT_ON, &settings.version},
      {"-v", OPT_ON, &settings.version},
      {"ver", OPT_ON, &settings.version},
      {"/?", OPT_ON, &settings.help},
      {"-?", OPT_ON, &settings.help},
      {"", OPT_TABLE_END, nullptr},
  }};
}

void read_server_settings(int count, const char* const* arguments, ServerSettings& settings) {
  static_assert(sizeof settings.log_name >= kOptionTextCapacity);
  ServerOptionTable table = server_options(settings);
  parse_command_line(count, arguments, table.data());
  settings.queue_number = std::clamp(settings.queue_number, kLowestQueue, kHighestQueue);
  settings.default_class =
      std::clamp(settings.default_class, kLowestDefaultClass, kHighestDefaultClass);
}
