#pragma once

// A loopback listener whose accept queue is full, so that a further connect to it hangs (its SYN
// is dropped) until the client gives up: the one way to make a connect wait on loopback.

#include <cstdint>
#include <vector>

namespace quill::test {

class FullBacklogListener {
 public:
  // Listens with a backlog of 0 on 127.0.0.1 and fills the queue with connects that are never
  // accepted.
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  // Whether a connect was seen to hang; some kernels complete loopback handshakes on a full queue,
  // and a test that needs a hanging connect is skipped there.
  bool Saturated() const { return saturated_; }
  uint16_t Port() const { return port_; }

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  bool saturated_ = false;
  std::vector<int> fillers_;
};

}  // namespace quill::test
