#pragma once

// The upload benchmarks' server: accepts connections on 127.0.0.1, one at a time (the contenders
// run one after another), and answers every request with an empty 200 after reading and dropping
// its body ("Content-Length" only; "100 Continue" first when the client waits for it), until it
// is destroyed. The body is received into one page-aligned 1 MiB block, the same cost for every
// client.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace quill::bench {

class TDiscardServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  TDiscardServer();
  ~TDiscardServer();
  TDiscardServer(const TDiscardServer&) = delete;
  TDiscardServer& operator=(const TDiscardServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  void AcceptLoop();
  void Serve(int fd, char* block, std::size_t size);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quill::bench
