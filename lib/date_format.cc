#include "lib/date_format.h"
