// Sensor statistics written to a file (-z): the sensor's own figures since start, packed as the
// sensor_ws_msg the configuration server would get.
#pragma once

// Remembers the start of the measured period; call once at start-up.
void init_sensor_stats(void);
// Writes the statistics since start into a new file named stats_file followed by the local time as
// "_%y%m%d_%H%M%S". 0, or -1 with the reason logged.
int write_stats_to_file(void);
