#include "lib/file_routines.h"
