#include "lib/text_edit.h"
