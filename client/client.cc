#include "server/platform/job_request.h"
