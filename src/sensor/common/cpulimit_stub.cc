// Stand-in for the CPU limit until the limiter module exists: the sensor is never limited.
#include "sensor/common/cpulimit.h"

int is_cpu_limited(void) { return 0; }
int near_cpu_limit(void) { return 0; }
