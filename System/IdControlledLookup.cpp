#include "System/IdControlledLookup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "System/IdOperationControl.h"

namespace quill {

namespace {

// What the worker and the caller share; the last of the two to let go frees it.
struct TLookupState {
  explicit TLookupState(int fd) : doneFd(fd) {}
  ~TLookupState() { ::close(doneFd); }
  TLookupState(const TLookupState&) = delete;
  TLookupState& operator=(const TLookupState&) = delete;

  const int doneFd;  // an eventfd, owned; readable once the lookup ended
  std::mutex lock;
  bool done = false;
  std::vector<TIdHostAddress> result;
  std::exception_ptr failure;
};

void SignalDone(int fd) {
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(fd, &one, sizeof(one));
  } while (rc == -1 && errno == EINTR);
}

}  // namespace

std::vector<TIdHostAddress> RunControlledLookup(TIdOperationControl* AControl,
                                                TIdLookupFunction ALookup) {
  if (AControl == nullptr) return ALookup();
  AControl->RaiseIfCancelled();
  AControl->RaiseIfExpired();

  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return ALookup();  // no descriptor left: the lookup as without a control
  auto state = std::make_shared<TLookupState>(fd);
  // A thread that cannot be made raises std::system_error, as any failed thread start does.
  std::thread([state, lookup = std::move(ALookup)]() mutable {
    std::vector<TIdHostAddress> result;
    std::exception_ptr failure;
    try {
      result = lookup();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->result = std::move(result);
      state->failure = std::move(failure);
      state->done = true;
    }
    SignalDone(state->doneFd);
  }).detach();

  for (;;) {
    int32_t wait = AControl->RemainingMs();
    if (AControl->WakeDescriptor() < 0 &&
        (wait < 0 || wait > TIdOperationControl::kFallbackSlice)) {
      wait = TIdOperationControl::kFallbackSlice;
    }
    pollfd entries[2] = {{state->doneFd, POLLIN, 0}, {AControl->WakeDescriptor(), POLLIN, 0}};
    const int rc = ::poll(entries, AControl->WakeDescriptor() < 0 ? 1 : 2, wait);
    if (rc == -1 && errno != EINTR) break;  // cannot wait: take the lookup's outcome below
    {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->done) {
        if (state->failure != nullptr) std::rethrow_exception(state->failure);
        return std::move(state->result);
      }
    }
    // Emptied before the flag is read: a Cancel sets the flag before it writes.
    if (rc > 0 && entries[1].revents != 0) AControl->ClearWake();
    AControl->RaiseIfCancelled();
    AControl->RaiseIfExpired();
  }
  // poll itself failed: wait for the worker by its mutex-guarded flag, sliced.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->done) {
        if (state->failure != nullptr) std::rethrow_exception(state->failure);
        return std::move(state->result);
      }
    }
    AControl->RaiseIfCancelled();
    AControl->RaiseIfExpired();
    std::this_thread::sleep_for(std::chrono::milliseconds(TIdOperationControl::kFallbackSlice));
  }
}

}  // namespace quill
