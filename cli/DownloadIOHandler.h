#pragma once

// TDownloadIOHandler: the stack I/O handler of quill-get, with a body read that costs what the
// socket costs.
//
// The stack handler's ReadToStream receives every block into an array of its input buffer and
// takes it out again, copying whenever bytes are left there, tests the connection between blocks
// with a further receive, and receives into heap memory that starts a few bytes past a page
// boundary, where the kernel's copy runs at a fraction of its speed. On loopback that costs a
// 1 GiB download more than half its rate against a plain receive loop. This handler receives body
// blocks straight into one block it keeps, which starts on a page boundary, writes them to the
// stream from there, and asks for the next block for a few microseconds before it sleeps.
// Everything else, and every read it does not know how to do faster (a size prefix, an intercept
// to pass the blocks through, a secured connection, whose bytes come through TLS), is the TLS
// handler's, which is the stack handler while the connection is plain.
//
// A body of known length into a download's .part file (a TPartStream that allows it) goes
// socket -> pipe -> file through the stack handler's splice loop from kSpliceMinimum bytes on,
// never entering the process; each step is counted as written to the stream (the progress bar
// moves with it) and as work.
//
// Kept as the stack handler's ReadToStream has it: the bytes already in InputBuffer come first;
// never more than the count is received, so the bytes of the next message stay unread on the
// socket for the line reads that follow; each wait lasts at most ReadTimeout (EIdReadTimeout
// "Read timed out."); a close before the count is reached raises EIdConnClosedGracefully with every
// byte that came written; the read is wmRead work in its own bracket; the stream is cut back to
// its position at the end when it was sized beyond it.

#include <cstdint>
#include <memory>

#include "Core/IdTlsIOHandler.h"
#include "System/IdGlobal.h"

namespace quill::cli {

class TPartStream;

class TDownloadIOHandler : public TIdTlsIOHandler {
 public:
  TDownloadIOHandler() = default;
  explicit TDownloadIOHandler(TComponent* AOwner) : TIdTlsIOHandler(AOwner) {}

  std::string ClassName() const override { return "TDownloadIOHandler"; }

  void ReadToStream(TStream* AStream, int64_t AByteCount = -1, bool AUntilClose = false) override;

 private:
  static constexpr std::uintptr_t kPage = 4096;
  // How long a receive asks again without waiting before it sleeps in poll.
  static constexpr int kSpinMicros = 20;

  // One receive of at most `limit` bytes into block_; 0 when the peer has closed.
  int32_t ReceiveBlock(int64_t limit);

  // The receive block, reused for every receive: RecvBufferSize bytes from a page boundary.
  std::unique_ptr<uint8_t[]> blockMemory_;
  uint8_t* block_ = nullptr;
  int32_t blockCapacity_ = 0;
};

}  // namespace quill::cli
