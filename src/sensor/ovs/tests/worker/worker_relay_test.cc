// The relay of a worker's output in the sensor's own process: whatever way the worker's writes
// fall into reads, every frame is handed on whole, in order and with its bytes, until the output
// ends or a length that is no frame comes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sensor/common/sensor_log.h"
#include "sensor/ovs/worker_link.h"

namespace {

std::vector<std::string> g_relayed;

void keep_frame(uint32_t, uint8_t *record, size_t size) {
  g_relayed.emplace_back(reinterpret_cast<const char *>(record) + 8, size);
}

void no_status(uint32_t) {}

const worker_link_hooks kHooks = {keep_frame, no_status};

std::string length_word(uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// Frame i of `size` bytes, its bytes telling it from its neighbours.
std::string frame(size_t i, size_t size) {
  std::string f(size, '\0');
  for (size_t k = 0; k < size; k++) f[k] = static_cast<char>(i * 31 + k);
  return f;
}

// Runs the relay on what a worker writes in chunks of `chunk` bytes, then ends its output.
bool relay(const std::string &output, size_t chunk) {
  g_relayed.clear();
  int pair[2];
  if (worker_socket_pair(pair) != 0) ADD_FAILURE() << "no socket pair";
  std::thread worker([&] {
    for (size_t at = 0; at < output.size();) {
      ssize_t n = send(pair[1], output.data() + at, std::min(chunk, output.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;  // the relay stopped reading
      at += static_cast<size_t>(n);
    }
    close(pair[1]);
  });
  static uint8_t *record = static_cast<uint8_t *>(malloc(8 + WORKER_FRAME_MAX));
  bool whole = relay_worker_frames(pair[0], record);
  close(pair[0]);
  worker.join();
  return whole;
}

class WorkerRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    log_output = 0;
    set_worker_link_hooks(&kHooks);
  }
  void TearDown() override { set_worker_link_hooks(nullptr); }
};

TEST_F(WorkerRelay, EveryFrameWholeAndInOrderWhateverTheReads) {
  struct Case {
    const char *what;
    std::vector<size_t> sizes;
    size_t chunk;
  };
  const size_t kMax = WORKER_FRAME_MAX;
  const std::vector<size_t> kMixed = {5, kMax, 1, 300000, 300000, 300000, 300000, 4096, 4096, kMax - 1, 2, 65536};
  const Case cases[] = {
      {"small frames a byte or three at a time", {1, 2, 3, 17, 4, 1000}, 1},
      {"small frames in odd pieces", {1, 2, 3, 17, 4, 1000}, 3},
      {"mixed frames in pieces that cut lengths", kMixed, 4099},
      {"mixed frames a worker write at a time", kMixed, 65536},
      {"mixed frames as fast as they go", kMixed, SIZE_MAX},
      {"largest frames back to back", {kMax, kMax, kMax}, SIZE_MAX},
  };
  for (const Case &c : cases) {
    std::string output;
    std::vector<std::string> frames;
    for (size_t size : c.sizes) {
      frames.push_back(frame(frames.size(), size));
      output += length_word(static_cast<uint32_t>(size)) + frames.back();
    }
    EXPECT_TRUE(relay(output, c.chunk)) << c.what;
    ASSERT_EQ(g_relayed.size(), frames.size()) << c.what;
    for (size_t i = 0; i < frames.size(); i++) EXPECT_TRUE(g_relayed[i] == frames[i]) << c.what << ": frame " << i;
  }
}

// What comes before a bad length is handed on; the bad length ends the relay (false). An output
// that ends inside a frame is a worker that ended (true), its last part is not handed on.
TEST_F(WorkerRelay, BadLengthOrCutFrameEndsAfterTheWholeFrames) {
  struct Case {
    const char *what;
    std::string tail;
    bool whole;
  };
  const std::string good = length_word(3) + "abc" + length_word(1) + "d";
  const Case cases[] = {
      {"length 0", length_word(0) + "xyz", false},
      {"length one above the largest", length_word(WORKER_FRAME_MAX + 1) + std::string(70000, 'x'), false},
      {"length of all ones", length_word(UINT32_MAX), false},
      {"cut in the length", std::string("\x05\x00", 2), true},
      {"cut in the frame", length_word(10) + "12345", true},
      {"nothing more", "", true},
  };
  for (const Case &c : cases) {
    for (size_t chunk : {size_t{1}, size_t{5}, SIZE_MAX}) {
      EXPECT_EQ(relay(good + c.tail, chunk), c.whole) << c.what << ", pieces of " << chunk;
      EXPECT_EQ(g_relayed, (std::vector<std::string>{"abc", "d"})) << c.what << ", pieces of " << chunk;
    }
  }
}

}  // namespace
