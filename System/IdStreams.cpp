#include "System/IdStreams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace quill {

namespace {

// strerror_r comes in two flavours (GNU returns the text, XSI fills the buffer); take either.
[[maybe_unused]] const char* PickErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* PickErrorText(const char* result, const char* /*buffer*/) {
  return result;
}

std::string ErrorText(int error) {
  char buffer[256] = {};
  return PickErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

constexpr int64_t kCopyChunk = 64 * 1024;
// A single read(2)/write(2) transfers at most this much on Linux.
constexpr int64_t kMaxTransfer = 0x7ffff000;

int64_t ResolveSeek(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size) {
  int64_t base = 0;
  switch (origin) {
    case soBeginning: base = 0; break;
    case soCurrent: base = position; break;
    case soEnd: base = size; break;
  }
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
    throw EStreamError("Invalid stream position");
  }
  return base + offset;
}

// The in-memory streams keep their written prefix in a contiguous container `data` and the
// logical size apart; the bytes between data.size() and size read as zeros.
template <class Container>
int64_t MemoryRead(const Container& data, int64_t size, int64_t& position, void* buffer,
                   int64_t count) {
  if (count <= 0 || position >= size) return 0;
  const int64_t n = std::min(count, size - position);
  const int64_t stored = static_cast<int64_t>(data.size());
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t fromData = 0;
  if (position < stored) {
    fromData = std::min(n, stored - position);
    std::memcpy(out, data.data() + position, static_cast<size_t>(fromData));
  }
  if (fromData < n) std::memset(out + fromData, 0, static_cast<size_t>(n - fromData));
  position += n;
  return n;
}

// `sizeAtGrowth` is the stream's size at its last growth (-1 before the first one).
template <class Container>
void MemoryReserve(Container& data, int64_t size, int64_t end, int64_t& sizeAtGrowth) {
  const auto capacity = static_cast<int64_t>(data.capacity());
  if (end <= capacity) return;
  // Grow geometrically. A size set beforehand beyond this write is the total the caller
  // announced, and growth stops there instead of doubling past it; but only a size that stayed
  // put since the last growth announces a total. One that moved (a stream sized piece by piece
  // ahead of each write, as a chunked body is, one chunk at a time) would make every piece a
  // growth of its own, each copying everything before it.
  int64_t grown = std::max<int64_t>({end, capacity * 2, 256});
  if (size >= end && size < grown && (sizeAtGrowth < 0 || sizeAtGrowth == size)) grown = size;
  sizeAtGrowth = size;
  data.reserve(static_cast<size_t>(std::max(grown, end)));
  if constexpr (std::is_same_v<Container, std::string>) {
    // A text's storage is the string's own; large ones are offered huge pages all the same (the
    // part of them that lies on whole pages), which makes the first touch of each 2 MiB one fault.
    if (data.capacity() >= TMemoryStream::kMappedMinimum) {
      const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const auto start = reinterpret_cast<std::uintptr_t>(data.data());
      const std::uintptr_t from = (start + page - 1) / page * page;
      const std::uintptr_t to = (start + data.capacity()) / page * page;
      if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
  }
}

template <class Container>
int64_t MemoryWrite(Container& data, int64_t& size, int64_t& position, int64_t& sizeAtGrowth,
                    const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (position > std::numeric_limits<int64_t>::max() - count) {
    throw EWriteError("Stream write error: the stream would exceed its largest size");
  }
  const int64_t end = position + count;
  MemoryReserve(data, size, end, sizeAtGrowth);
  const auto* in = static_cast<const typename Container::value_type*>(buffer);
  if (position > static_cast<int64_t>(data.size())) data.resize(static_cast<size_t>(position));
  const int64_t overlap = std::min(count, static_cast<int64_t>(data.size()) - position);
  if (overlap > 0) std::memcpy(data.data() + position, in, static_cast<size_t>(overlap));
  if (overlap < count) data.insert(data.end(), in + overlap, in + count);
  size = std::max(size, end);
  position = end;
  return count;
}

template <class Container>
void MemorySetSize(Container& data, int64_t& size, int64_t& position, int64_t newSize) {
  if (newSize < 0) throw EStreamError("Invalid stream size");
  if (newSize < static_cast<int64_t>(data.size())) data.resize(static_cast<size_t>(newSize));
  size = newSize;
  position = std::min(position, newSize);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TStream

TStream::~TStream() = default;

int64_t TStream::Size() {
  const int64_t position = Seek(0, soCurrent);
  const int64_t end = Seek(0, soEnd);
  Seek(position, soBeginning);
  return end;
}

void TStream::SetSize(int64_t /*size*/) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count < 0) throw EReadError("Stream read error");
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t total = 0;
  while (total < count) {
    const int64_t n = Read(out + total, count - total);
    if (n <= 0) break;
    total += n;
  }
  if (total != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw EWriteError("Stream write error");
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t total = 0;
  while (total < count) {
    const int64_t n = Write(in + total, count - total);
    if (n <= 0) break;
    total += n;
  }
  if (total != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kCopyChunk)));
  int64_t remaining = count;
  while (remaining > 0) {
    const int64_t n = std::min(remaining, kCopyChunk);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    remaining -= n;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : fileName_(fileName) {
  const bool create = (mode & fmCreate) == fmCreate;
  const uint16_t access = mode & 0x0003;
  const uint16_t share = mode & 0x00F0;
  const bool writes = create || access == fmOpenWrite || access == fmOpenReadWrite;

  auto fail = [&](int error) {
    const std::string reason =
        error == EWOULDBLOCK ? std::string("The file is in use by another opener.") : ErrorText(error);
    if (create) throw EFCreateError("Cannot create file \"" + fileName_ + "\". " + reason);
    throw EFOpenError("Cannot open file \"" + fileName_ + "\". " + reason);
  };

  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT;  // emptied below, once the lock is held
  } else if (access == fmOpenWrite) {
    flags |= O_WRONLY;
  } else if (access == fmOpenReadWrite) {
    flags |= O_RDWR;
  } else {
    flags |= O_RDONLY;
  }
  int fd = -1;
  do {
    fd = ::open(fileName_.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno);

  // From here the descriptor must be closed on every failure.
  auto failClosing = [&](int error) {
    ::close(fd);
    fail(error);
  };

  struct stat info {};
  if (::fstat(fd, &info) != 0) failClosing(errno);
  if (S_ISDIR(info.st_mode)) failClosing(EISDIR);

  int lock = 0;
  if (share == fmShareExclusive) {
    lock = LOCK_EX;
  } else if (share == fmShareDenyWrite) {
    // Denying writers while writing oneself means nobody else who locks may come in.
    lock = writes ? LOCK_EX : LOCK_SH;
  }
  if (lock != 0) {
    int result = 0;
    do {
      result = ::flock(fd, lock | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) failClosing(errno);
  }
  // Only a file that holds bytes is emptied. Truncating an empty one changes nothing, but ext4
  // marks a file truncated to 0 for a flush of all its written data when it is closed (its guard
  // for files replaced by truncate and rewrite), which doubles the time a large download takes.
  // The size is read again under the lock, which is what keeps other writers out.
  if (create && ::fstat(fd, &info) != 0) failClosing(errno);
  if (create && info.st_size > 0) {
    int result = 0;
    do {
      result = ::ftruncate(fd, 0);
    } while (result != 0 && errno == EINTR);
    if (result != 0) failClosing(errno);
  }
  fd_ = fd;
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // also releases the lock
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto want = static_cast<size_t>(std::min(count, kMaxTransfer));
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw EReadError("Stream read error: " + ErrorText(errno));
  return n;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t total = 0;
  while (total < count) {
    const auto want = static_cast<size_t>(std::min(count - total, kMaxTransfer));
    const ssize_t n = ::write(fd_, in + total, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWriteError("Stream write error: " + ErrorText(errno));
    }
    if (n == 0) throw EWriteError("Stream write error: " + ErrorText(ENOSPC));
    total += n;
  }
  return total;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == soCurrent) whence = SEEK_CUR;
  if (origin == soEnd) whence = SEEK_END;
  const off_t result = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (result < 0) {
    if (errno == EINVAL) throw EStreamError("Invalid stream position");
    throw EStreamError("Stream seek error: " + ErrorText(errno));
  }
  return result;
}

int64_t TFileStream::Size() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw EStreamError("Stream size error: " + ErrorText(errno));
  return info.st_size;
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  int result = 0;
  do {
    result = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    throw EStreamError("Cannot set the size of file \"" + fileName_ + "\". " + ErrorText(errno));
  }
  if (Position() > size) SetPosition(size);
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

TMemoryStream::TStorage::~TStorage() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

void TMemoryStream::TStorage::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity < kMappedMinimum) {
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (capacity > std::numeric_limits<std::size_t>::max() - page) throw std::bad_alloc();
  const std::size_t length = (capacity + page - 1) / page * page;
  void* grown = MAP_FAILED;
  if (mapped_) {
    // The pages move to the larger mapping as they are: no byte is copied, none faulted again.
    grown = ::mremap(data_, capacity_, length, MREMAP_MAYMOVE);
  } else {
    grown = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown != MAP_FAILED && size_ > 0) std::memcpy(grown, data_, size_);
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
  // Huge pages where the system offers them on request: a fault per 2 MiB instead of per 4 KiB.
  // Only advice; the mapping works without it.
  ::madvise(grown, length, MADV_HUGEPAGE);
  if (!mapped_) std::free(data_);
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = length;
  mapped_ = true;
}

void TMemoryStream::TStorage::resize(std::size_t size) {
  if (size > capacity_) reserve(size);
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  size_ = size;
}

void TMemoryStream::TStorage::insert(uint8_t* /*at*/, const uint8_t* first, const uint8_t* last) {
  const auto count = static_cast<std::size_t>(last - first);
  if (count == 0) return;
  if (size_ + count > capacity_) reserve(std::max(size_ + count, capacity_ * 2));
  std::memcpy(data_ + size_, first, count);
  size_ += count;
}

void TMemoryStream::TStorage::swap(TStorage& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapped_, other.mapped_);
}

TMemoryStream::~TMemoryStream() = default;

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  return MemoryRead(data_, size_, position_, buffer, count);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  return MemoryWrite(data_, size_, position_, sizeAtGrowth_, buffer, count);
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = ResolveSeek(offset, origin, position_, size_);
  return position_;
}

void TMemoryStream::SetSize(int64_t size) { MemorySetSize(data_, size_, position_, size); }

uint8_t* TMemoryStream::Memory() {
  if (static_cast<int64_t>(data_.size()) < size_) data_.resize(static_cast<size_t>(size_));
  return data_.data();
}

void TMemoryStream::Clear() {
  TStorage().swap(data_);
  size_ = 0;
  position_ = 0;
  sizeAtGrowth_ = -1;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  Clear();
  stream.SetPosition(0);
  const int64_t count = stream.Size();
  TStorage data;
  data.resize(static_cast<size_t>(count));
  stream.ReadBuffer(data.data(), count);
  data_.swap(data);
  size_ = count;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToStream(TStream& stream) {
  stream.WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
  static constexpr uint8_t kZeros[4096] = {};
  for (int64_t remaining = size_ - static_cast<int64_t>(data_.size()); remaining > 0;) {
    const int64_t n = std::min<int64_t>(remaining, sizeof kZeros);
    stream.WriteBuffer(kZeros, n);
    remaining -= n;
  }
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ---------------------------------------------------------------------------------------------
// TStringStream

TStringStream::TStringStream(std::string data)
    : data_(std::move(data)), size_(static_cast<int64_t>(data_.size())) {}

TStringStream::~TStringStream() = default;

int64_t TStringStream::Read(void* buffer, int64_t count) {
  return MemoryRead(data_, size_, position_, buffer, count);
}

int64_t TStringStream::Write(const void* buffer, int64_t count) {
  return MemoryWrite(data_, size_, position_, sizeAtGrowth_, buffer, count);
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = ResolveSeek(offset, origin, position_, size_);
  return position_;
}

void TStringStream::SetSize(int64_t size) { MemorySetSize(data_, size_, position_, size); }

const std::string& TStringStream::DataString() {
  if (static_cast<int64_t>(data_.size()) < size_) data_.resize(static_cast<size_t>(size_));
  return data_;
}

std::string TStringStream::ReadString(int64_t count) {
  if (count <= 0 || position_ >= size_) return {};
  std::string result(static_cast<size_t>(std::min(count, size_ - position_)), '\0');
  Read(result.data(), static_cast<int64_t>(result.size()));
  return result;
}

// ---------------------------------------------------------------------------------------------
// TNullStream

TNullStream::~TNullStream() = default;

int64_t TNullStream::Read(void* /*buffer*/, int64_t /*count*/) { return 0; }

int64_t TNullStream::Write(const void* /*buffer*/, int64_t count) {
  if (count <= 0) return 0;
  if (position_ > std::numeric_limits<int64_t>::max() - count) {
    throw EWriteError("Stream write error: the stream would exceed its largest size");
  }
  position_ += count;
  size_ = std::max(size_, position_);
  return count;
}

int64_t TNullStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = ResolveSeek(offset, origin, position_, size_);
  return position_;
}

void TNullStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  size_ = size;
  position_ = std::min(position_, size);
}

}  // namespace quill
