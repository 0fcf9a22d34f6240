// vorn: posts, lists and cancels requests of a vornd queue.
#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return run_client(arguments, std::cout, std::cerr);
}
