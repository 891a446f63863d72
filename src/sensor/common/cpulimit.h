// CPU limit of the capturing process: whether the sensor is over its share, or close to it.
#pragma once

int is_cpu_limited(void);
int near_cpu_limit(void);
