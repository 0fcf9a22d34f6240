#include "lib/matching.h"
