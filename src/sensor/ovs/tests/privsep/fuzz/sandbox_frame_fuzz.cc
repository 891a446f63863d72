// Fuzz target of what the privileged process reads from its child: each input is one datagram on
// a real sandbox socket pair (size word and body, as the child would send it) through the frame
// reader and the request parser.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "sensor/common/sensor_log.h"
#include "sensor/ovs/sandbox_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int pair[2] = {-1, -1};
  if (pair[0] < 0) {
    log_output = 0;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) abort();
  }
  if (send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return 0;
  // Exactly the room the privileged side gives a frame: a read past it is caught.
  auto *body = static_cast<uint8_t *>(malloc(IPC_PRIV_BUFFER_SIZE));
  long n = recv_frame(pair[0], body, IPC_PRIV_BUFFER_SIZE);
  if (n > static_cast<long>(IPC_PRIV_BUFFER_SIZE)) abort();
  if (n >= 0) {
    unpriv_request req;
    int r = parse_unpriv_request(body, static_cast<size_t>(n), &req);
    if (r == 0 && req.op != HEARTBEAT_FROM_UNPRIV && req.op != ENABLE_FORENSIC_EVENT && req.op != GET_PID_FROM_INODE &&
        req.op != CHECK_UPDATE_NOW) {
      abort();
    }
  }
  free(body);
  return 0;
}
