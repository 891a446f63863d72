// The process split and the privilege drop of qrv-sensor, and the memory ceiling both processes
// enforce on themselves.
#pragma once

#include <cstdint>

// Where the unprivileged process lives: it has no /proc and only what the installation put there.
constexpr char SANDBOX_CHROOT_DIR[] = "/usr/local/qrv/chroot";
constexpr char SANDBOX_USER[] = "qrv-sensor";
constexpr char SANDBOX_FALLBACK_USER[] = "nobody";

// Forks: returns 0 in the child (now the unprivileged process) and in a process whose fork failed;
// in the parent it starts the tasks of the privileged side (with the worker thread, outside ERSPAN
// mode) and returns 1, or -1 when they could not start (it then goes on as a single process). Call
// it before any thread is started.
int start_ps_service(void);
// The parent's main thread after start_ps_service: the process monitor until the end is asked for,
// then every task stopped and the child ended. The program's exit status.
int run_privileged_side(void);
// Keep-caps, the sandbox user, the changed root, no supplementary groups, gid, uid, the parent-death
// signal and CAP_NET_RAW alone. Any failure ends the process with 1.
void drop_privileges(void);
// Asks for the end of the program with 1 when the peak resident size (KiB) is above max_rss_limit
// (bytes); nothing in ERSPAN mode.
void check_max_memory_usage_limit(uint64_t peak_kib);
