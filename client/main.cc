// vorn: the client of a vornd queue: posts, and asks and acts on what was posted.
#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"

using vorn::client::run_client;

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return run_client(arguments, std::cout, std::cerr);
}
