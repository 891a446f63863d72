// The process split and the privilege drop of qrv-sensor, and the memory ceiling both processes
// enforce on themselves.
#pragma once

#include <cstdint>

// Where the unprivileged process lives: it has no /proc and only what the installation put there.
constexpr char SANDBOX_CHROOT_DIR[] = "/usr/local/qrv/chroot";
constexpr char SANDBOX_USER[] = "qrv-sensor";
constexpr char SANDBOX_FALLBACK_USER[] = "nobody";

// Forks: returns 0 in the child (now the unprivileged process) and in a process whose fork failed;
// the parent runs the sandbox's privileged side (with the worker thread, outside ERSPAN mode) and
// never returns, except with -1 when its threads could not start (it then goes on as a single
// process). Call it before any thread is started.
int start_ps_service(void);
// Keep-caps, the sandbox user, the changed root, no supplementary groups, gid, uid, the parent-death
// signal and CAP_NET_RAW alone. Any failure ends the process with 1.
void drop_privileges(void);
// Ends the process with 1 when the peak resident size (KiB) is above max_rss_limit (bytes); nothing
// in ERSPAN mode.
void check_max_memory_usage_limit(uint64_t peak_kib);
