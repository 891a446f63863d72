// Flow export, the process lookup of each pass: TCP flows without a pid get the pid of their local
// process before the scan encodes them. The kernel and /proc are asked without the table lock.
#include <time.h>

#include <vector>

#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/pid_lookup.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/export_internal.h"
#include "sensor/ovs/sock_diag.h"

namespace {

// Lookups tried per record before it is given up.
constexpr uint8_t kExportPidRetries = 10;

struct pid_question {
  flow_key key;
  socket_answer answer;
};

// The pass's questions; the export thread (or the capture-file reader) alone runs passes.
std::vector<pid_question> s_pid_questions;

uint64_t export_pid_monotonic_second() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec);
}

// The one place that turns a socket inode into a pid: split mode points the hook at the privileged
// process (the sandbox has no /proc); alone, the sensor scans /proc itself at most once a second.
int export_pid_of_inode(uint32_t inode, int *pid) {
  if (g_export_services.pid_of_inode != nullptr) return g_export_services.pid_of_inode(inode, pid);
  return get_pid_from_inode_pid_mapping_at(inode, export_pid_monotonic_second(), pid);
}

void count_pid_retry(flow_record *rec) {
  rec->pid_lookup_retry_count++;
  if (rec->pid_lookup_retry_count == kExportPidRetries) {
    pr_level(LOG_LVL_DEBUG, "Unable to find pid for this flow after %d retries.\n", kExportPidRetries);
    if (loglevel >= LOG_LVL_DEBUG) dump_flow_key(&rec->key);
  }
}

bool export_wants_pid(flow_record *rec) QRV_REQUIRES(flow_table_mutex) {
  check_collector_flow(rec);
  return rec->ignored_export != FLOW_EXPORT_SKIPPED && rec->pid_lookup_retry_count < kExportPidRetries &&
         flow_wants_pid(rec);
}

}  // namespace

void collect_pid_questions(void) {
  s_pid_questions.clear();
  if (!export_pid_lookup_allowed()) return;
  bool ask_sockets = socket_lookups() != nullptr;
  for (uint32_t bucket = 0; bucket < flow_records_size; bucket++) {
    if (bucket != 0 && bucket % EXPORT_SCAN_BUCKETS_PER_HOLD == 0) yield_flow_table();
    for (flow_record *rec = flow_bucket_head(bucket); rec != nullptr; rec = rec->next) {
      if (!export_wants_pid(rec)) continue;
      if (borrow_pid_from_reverse(rec)) {
        count_pid_retry(rec);
      } else if (ask_sockets) {
        s_pid_questions.push_back({rec->key, {}});
      }
    }
  }
}

void answer_pid_questions(void) {
  for (pid_question &q : s_pid_questions) {
    q.answer = ask_socket_of_flow(&q.key);
    if (q.answer.inode != 0 && export_pid_of_inode(q.answer.inode, &q.answer.pid) != 0) q.answer.pid = 0;
  }
}

void write_pid_answers(void) {
  for (const pid_question &q : s_pid_questions) {
    flow_record *rec = find_bucket(&q.key);
    // Gone, or answered meanwhile by the packet path.
    if (rec == nullptr || !export_wants_pid(rec)) continue;
    set_pid_from_socket_answer(rec, q.answer);
    count_pid_retry(rec);
  }
  s_pid_questions.clear();
}

void lookup_flow_pids(void) {
  lock_flow_table();
  collect_pid_questions();
  unlock_flow_table();
  if (s_pid_questions.empty()) return;
  answer_pid_questions();
  lock_flow_table();
  write_pid_answers();
  unlock_flow_table();
}
