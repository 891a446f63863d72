// The threads of a sensor process as one group: each is started here, every wait of theirs ends
// when the program is to end, and the main thread joins them all with a deadline before it flushes
// and closes the collectors. No thread of the sensor ends the process itself: it asks for the end
// with a status (request_program_end) and the main thread carries it out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

// Starts fn(arg) as a task of the group; name says it in the log when it does not stop. 0, or the
// error number when the thread cannot start.
int start_task(const char *name, void *(*fn)(void *), void *arg);

// Asks for the end of the program with status; the first request's status holds. Safe in a signal
// handler. Every task's wait ends at once from here on.
void request_program_end(int status);
// 1 with the status once an end was asked for, else 0.
int program_end_requested(int *status);

// 1 while the tasks are to stop (an end was asked for, or stop_tasks runs).
int tasks_stopping(void);
// Sleeps ms milliseconds on the monotonic clock: 1, or 0 (at once) when the tasks are to stop.
int task_sleep_ms(uint64_t ms);
// Readable while the tasks are to stop: for tasks that wait in poll on descriptors of their own.
int task_stop_fd(void);
// A call that wakes a task blocked where the stop descriptor cannot reach (a library's own wait);
// the stop runs each once.
void add_task_waker(void (*wake)(void));

// Asks every task to stop and joins them, waiting at most timeout_ms in all. 0 when every task
// ended; -1 after logging each that did not (they still run: the process must then end with _exit).
// Once all ended the group is as new: no end asked for, ready for new tasks. Read the end's status
// before.
int stop_tasks(uint32_t timeout_ms);

// The wait status of a child that was reaped elsewhere: it reads as neither an exit nor a signal,
// so never as a clean exit.
constexpr int CHILD_STATUS_UNKNOWN = -1;

// Waits up to wait_s seconds for a child process to end: 1 with its wait status once reaped, 0 when
// it still runs, -1 (logged) when it is no child of ours to wait for, with CHILD_STATUS_UNKNOWN.
int wait_child(pid_t child, time_t wait_s, int *status);
// Ends a child process: SIGTERM, then SIGKILL when it has not ended within wait_s seconds (a
// stopped child never acts on SIGTERM). Its wait status, once it is reaped; CHILD_STATUS_UNKNOWN,
// without a signal sent, when it is no child of ours.
int end_child(pid_t child, time_t wait_s);
