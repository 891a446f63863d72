// Fuzz target of the worker frames the sensor relays: each input is a worker's whole output, read
// from a memory file by the relay; every frame handed on must lie within what the worker wrote.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sensor/common/sensor_log.h"
#include "sensor/ovs/worker_link.h"

namespace {

size_t s_left;  // output bytes not yet relayed

void check_frame(uint32_t, uint8_t *record, size_t size) {
  // Each frame is a length word and its bytes: never more than were written.
  if (size == 0 || size > WORKER_FRAME_MAX || size + 4 > s_left) abort();
  s_left -= size + 4;
  volatile uint8_t last = record[8 + size - 1];
  (void)last;
}

void no_status(uint32_t) {}

const worker_link_hooks kHooks = {check_frame, no_status};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static uint8_t *record = [] {
    log_output = 0;
    set_worker_link_hooks(&kHooks);
    return static_cast<uint8_t *>(malloc(8 + WORKER_FRAME_MAX));
  }();
  int fd = memfd_create("worker-output", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  lseek(fd, 0, SEEK_SET);
  s_left = size;
  relay_worker_frames(fd, record);
  close(fd);
  return 0;
}
