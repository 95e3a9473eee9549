#pragma once

// Byte streams: the abstract stream, files, memory, text and a sink.
//
// Positions and sizes are 64-bit byte counts from the start of the stream. A stream object is used
// by one thread at a time. No stream allocates memory for bytes that nobody has written: setting a
// size beyond the written data records the size only, and those bytes read as zeros.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "System/IdExport.h"
#include "System/IdRuntime.h"

namespace quill {

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class QUILL_EXPORT TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream();

  // Reads up to `count` bytes at the position and advances it; returns the count read, which is
  // less than `count` only at the end of the data (0 there). A negative count reads nothing.
  // Failures of the device throw EReadError.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes `count` bytes at the position (growing the stream as needed) and advances it; returns
  // the count written. Failures of the device throw EWriteError with the reason.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position and returns the new one. A position before the start throws EStreamError;
  // a position past the end is allowed (a later write fills the gap with zeros).
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  // The current position, from 0; SetPosition moves it (Seek from the beginning).
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
  // The base finds the size by seeking to the end and back.
  virtual int64_t Size();
  // Truncates or extends the stream. The position is kept, or moved to the new end when it lay
  // beyond it. The base throws EStreamError ("Stream size cannot be changed").
  virtual void SetSize(int64_t size);

  // Read/Write that insist on the whole count: EReadError ("Stream read error") or EWriteError
  // ("Stream write error") when the stream delivers or takes fewer bytes.
  void ReadBuffer(void* buffer, int64_t count);
  // Writes all of `count` bytes, or raises EWriteError.
  void WriteBuffer(const void* buffer, int64_t count);

  // Copies `count` bytes from `source`'s position into this stream and returns the count. A count
  // of 0 (or below) copies the whole source from its start. EReadError when the source ends
  // early.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// File open modes: one access mode, optionally combined with one share mode.
//
// Sharing is built on flock(2) locks, which are advisory: they keep out other openers that ask
// for a share mode, in this process or another. Locks are taken without waiting, so an open that
// collides fails at once with EFOpenError (EFCreateError for fmCreate) naming the file.
// - fmShareExclusive: an exclusive lock; nobody else who locks may open the file.
// - fmShareDenyWrite: a shared lock when only reading, so other deny-write readers may open the
//   file while exclusive openers are kept out; an exclusive lock when the opener writes itself.
// - fmShareDenyNone, fmShareCompat (no share flag): no lock.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyNone = 0x0040;
// Creates the file, or empties an existing one, for reading and writing. The file is emptied only
// after the lock of the share mode is held, so a create that collides leaves the file untouched.
inline constexpr uint16_t fmCreate = 0xFF00;

// A file opened with a mode above. New files get the permissions 0666 less the umask. The
// descriptor is close-on-exec.
class QUILL_EXPORT TFileStream : public TStream {
 public:
  // Throws EFOpenError / EFCreateError: Cannot open file "<name>". <reason>
  TFileStream(const std::string& fileName, uint16_t mode);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  // Retries interrupted and short writes; a failure (a full disk, a descriptor opened for reading
  // only) throws EWriteError with the reason, after the bytes that did go out.
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  // ftruncate(2); EStreamError with the reason on failure.
  void SetSize(int64_t size) override;

  // The name the file was opened with.
  const std::string& FileName() const { return fileName_; }
  // The file's descriptor, for calls the stream does not offer (fstat, splice); owned by the
  // stream.
  int Handle() const { return fd_; }

 private:
  std::string fileName_;
  int fd_ = -1;
};

// Bytes in memory. Only bytes that were written (and the zeros of gaps before them) occupy memory;
// the storage grows geometrically as bytes are written, also when the stream is sized ahead of
// each write (as a body read chunk by chunk is), so writing N bytes copies O(N) bytes in all. A
// size set once and kept while writing is taken as the total to come: growth stops at it.
// From kMappedMinimum bytes on, the storage is memory mapped for the stream alone, which grows
// without a copy (the pages move, their bytes do not) and is offered huge pages, so a large body
// costs a fraction of the page faults of small pages.
class QUILL_EXPORT TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  // Records the size; memory is given only to bytes that are written later. Shrinking keeps the
  // capacity (Clear releases it).
  void SetSize(int64_t size) override;

  // The Size() bytes of the stream. Bytes never written are turned into zeros in memory first, so
  // call this only when the bytes are needed in place. The pointer is valid until the next change.
  uint8_t* Memory();
  // Bytes that hold written data (and gaps before them), and the memory reserved for them.
  int64_t Materialized() const { return static_cast<int64_t>(data_.size()); }
  // The memory reserved for bytes (at least Materialized).
  int64_t Capacity() const { return static_cast<int64_t>(data_.capacity()); }
  // Empties the stream and releases its memory.
  void Clear();

  // Replace the content with the whole of `stream` (from its start) or of a file; the position
  // becomes 0.
  void LoadFromStream(TStream& stream);
  // As LoadFromStream, from the whole of a file (EFOpenError when it cannot be opened).
  void LoadFromFile(const std::string& fileName);
  // Write the whole content (unwritten bytes as zeros) into `stream` at its position or into a
  // new file.
  void SaveToStream(TStream& stream);
  // As SaveToStream, into a file created anew (EFCreateError when it cannot be).
  void SaveToFile(const std::string& fileName);

  // The capacity from which the storage is a mapping of its own.
  static constexpr std::size_t kMappedMinimum = 1 << 20;

 private:
  // The storage: one block, heap memory below kMappedMinimum bytes and a mapping from there on.
  // The members the stream's helpers use are those of a std::vector of bytes; growing it keeps
  // its bytes, and the bytes past the old size that resize adds are zeros.
  class TStorage {
   public:
    using value_type = uint8_t;
    TStorage() = default;
    TStorage(const TStorage&) = delete;
    TStorage& operator=(const TStorage&) = delete;
    ~TStorage();
    uint8_t* data() const { return data_; }
    uint8_t* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // std::bad_alloc when the memory cannot be had; nothing changes then.
    void reserve(std::size_t capacity);
    void resize(std::size_t size);
    // Appends [first, last); `at` must be end().
    void insert(uint8_t* at, const uint8_t* first, const uint8_t* last);
    void swap(TStorage& other) noexcept;

   private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
  };

  TStorage data_;  // the written prefix; bytes from data_.size() to size_ are zeros
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t sizeAtGrowth_ = -1;  // size_ when data_ last grew
};

// Bytes held as an 8-bit string. The same memory rule holds as for TMemoryStream.
class QUILL_EXPORT TStringStream : public TStream {
 public:
  explicit TStringStream(std::string data = {});
  ~TStringStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override;

  // The whole content (unwritten bytes become zeros in memory first).
  const std::string& DataString();
  // `count` bytes from the position (fewer at the end), advancing it.
  std::string ReadString(int64_t count);
  // Writes `text` at the position, advancing it.
  void WriteString(std::string_view text) { WriteBuffer(text.data(), static_cast<int64_t>(text.size())); }

 private:
  std::string data_;  // the written prefix, as in TMemoryStream
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t sizeAtGrowth_ = -1;  // size_ when data_ last grew
};

// A sink: writes are counted and dropped, reads deliver nothing. Its size is the furthest byte
// written (or the size set).
class QUILL_EXPORT TNullStream : public TStream {
 public:
  ~TNullStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override;

 private:
  int64_t size_ = 0;
  int64_t position_ = 0;
};

}  // namespace quill
