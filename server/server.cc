#include "server/platform/platform.h"
