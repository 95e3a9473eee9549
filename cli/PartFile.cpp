/*
 * Wraps a POSIX descriptor as a stream over one locked regular file, and keeps a short text beside
 * it in an extended attribute. The constructor opens, locks and checks the file before any stream
 * call can run. Those calls then share the kernel's file offset, and turn a failed system call
 * into an exception with the file's name and the errno text.
 */
#include "cli/PartFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "System/IdSys.h"

namespace quill::cli {

TPartFile::TPartFile(const std::string& path, bool fresh) : name_(path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) Raise<EFOpenError>("cannot open");
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // Close may change errno, so it is saved first. EWOULDBLOCK means that another open of the
      // file holds the lock.
      const int error = errno;
      Close();
      if (error == EWOULDBLOCK) throw EFOpenError(FormatEnglish("'%s' is in use by another download", name_));
      errno = error;
      Raise<EFOpenError>("cannot lock");
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) Raise<EFOpenError>("cannot read the size of");
    if (!S_ISREG(info.st_mode)) {
      Close();
      throw EFOpenError(FormatEnglish("'%s' is not a regular file", name_));
    }
    if (!fresh || info.st_size == 0) return;
    // A stale file from an earlier run: removed while locked, then made anew.
    ::unlink(path.c_str());
    // Closing gives up the removed file and its lock. The next pass normally creates an empty one
    // and returns at the size check; a non-empty file on all three passes ends in the throw below.
    Close();
  }
  throw EFOpenError(FormatEnglish("cannot create '%s': it keeps coming back", name_));
}

int64_t TPartFile::Read(void* buffer, int64_t count) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, static_cast<std::size_t>(std::max<int64_t>(count, 0)));
    if (n >= 0) return n;
    if (errno != EINTR) Raise<EReadError>("cannot read");
  }
}

int64_t TPartFile::Write(const void* buffer, int64_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  int64_t left = count;
  while (left > 0) {
    // One call may write less than asked, so the loop moves on by what was taken: 3 GiB needs at
    // least three calls.
    const ssize_t n = ::write(fd_, bytes, static_cast<std::size_t>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Raise<EWriteError>("cannot write");
    bytes += n;
    left -= n;
  }
  return count;
}

int64_t TPartFile::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t position = ::lseek(fd_, offset, whence);
  if (position < 0) Raise<EStreamError>("cannot seek in");
  return position;
}

int64_t TPartFile::Size() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) Raise<EStreamError>("cannot read the size of");
  return info.st_size;
}

void TPartFile::SetSize(int64_t size) {
  if (::ftruncate(fd_, size) != 0) Raise<EStreamError>("cannot set the size of");
}

template <class TError>
void TPartFile::Raise(const char* what) {
  const int error = errno;
  // The destructor does not run when the constructor throws, so a failed open must close here.
  if constexpr (std::is_same_v<TError, EFOpenError>) Close();
  throw TError(FormatEnglish("%s '%s': %s", what, name_, std::strerror(error)));
}

void TPartFile::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string ReadValidator(const std::string& path) {
  char buffer[512];
  const ssize_t n = ::getxattr(path.c_str(), kValidatorAttribute, buffer, sizeof buffer);
  // A value over 512 bytes makes getxattr fail, and so reads as no validator.
  if (n <= 0) return {};
  std::string value(buffer, static_cast<std::size_t>(n));
  // Only a text that can stand in a header line is sent.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return {};
  }
  return value;
}

void WriteValidator(int fd, const std::string& value) {
  if (value.empty()) {
    ::fremovexattr(fd, kValidatorAttribute);
  } else {
    ::fsetxattr(fd, kValidatorAttribute, value.data(), value.size(), 0);
  }
}

}  // namespace quill::cli
