// What runs after each interface-table rebuild: the collector notifier (the interface message),
// the configuration-server notifier and the capture notifier, in that order.
#pragma once

// Registers the notifiers as the monitor's change callback and starts the monitor; 0.
int init_iface_monitor(void);
void iface_callback_fn(void);
// Builds the interface message from the table (takes the table's lock).
void iface_collector_notifier_impl(void);
// Marks the host information to be sent again to the configuration server.
void iface_ws_notifier_impl(void);
// 1 once the host information waits to be re-sent to the configuration server.
int get_ws_iface_info_changed(void);
// The same, clearing the flag (the configuration-server channel, which then sends it).
int take_ws_iface_info_changed(void);
