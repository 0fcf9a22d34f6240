#include "lib/config_file.h"
