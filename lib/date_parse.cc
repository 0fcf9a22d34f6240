#include "lib/date_parse.h"
