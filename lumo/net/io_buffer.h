#ifndef LUMO_NET_IO_BUFFER_H_
#define LUMO_NET_IO_BUFFER_H_

#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "lumo/base/export.h"

namespace lumo {

// An integer type given as a buffer size. The sizing constructors below take
// int and size_t; for every other integer type (unsigned int, in which the
// cipher's lengths come, uint32_t, long, ...) a constructor template passes
// the value on as size_t, where neither overload alone would be chosen and
// the call would be ambiguous. bool is not a size.
template <typename T>
concept BufferSizeInteger = std::integral<T> && !std::same_as<T, bool>;

// The memory of a socket read or write. A buffer is shared
// (std::shared_ptr<IOBuffer>) between the caller and the operation, so the
// bytes stay alive while an asynchronous operation holds them even if the
// caller lets go. Buffers are never copied.
//
// The base class owns a block allocated with new[] and frees it on
// destruction. Derived classes that hold their memory some other way clear
// data_ in their own destructor so that the base frees nothing.
//
// Sizes and offsets are preconditions: nothing checks bounds at run time.
// A buffer has no thread affinity of its own; whoever shares it keeps uses
// from overlapping.
class LUMO_EXPORT IOBuffer {
 public:
  // A buffer with no memory: data() is null.
  IOBuffer();
  // An uninitialised block of `buffer_size` bytes. A size of 0 gives a valid
  // (non-null) empty block. `buffer_size` must be non-negative and fit in an
  // int.
  explicit IOBuffer(int buffer_size);
  explicit IOBuffer(size_t buffer_size);
  template <BufferSizeInteger T>
  explicit IOBuffer(T buffer_size)
      : IOBuffer(static_cast<size_t>(buffer_size)) {}

  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;

  virtual ~IOBuffer();

  // The first byte an operation uses.
  char* data() const { return data_; }

  // The sizing constructors pass their size through here. Sizes must be
  // non-negative and fit in an int; the hook itself checks nothing.
  static void AssertValidBufferSize(int size);
  static void AssertValidBufferSize(size_t size);

 protected:
  // Adopts `data`, a block allocated with new[] (or null).
  explicit IOBuffer(char* data);

  char* data_;
};

// An IOBuffer that remembers its size.
class LUMO_EXPORT IOBufferWithSize : public IOBuffer {
 public:
  explicit IOBufferWithSize(int size);
  explicit IOBufferWithSize(size_t size);
  template <BufferSizeInteger T>
  explicit IOBufferWithSize(T size)
      : IOBufferWithSize(static_cast<size_t>(size)) {}
  ~IOBufferWithSize() override;

  int size() const { return size_; }

 protected:
  // Adopts `data`, a block of `size` bytes allocated with new[].
  IOBufferWithSize(char* data, int size);
  IOBufferWithSize(char* data, size_t size);
  template <BufferSizeInteger T>
  IOBufferWithSize(char* data, T size)
      : IOBufferWithSize(data, static_cast<size_t>(size)) {}

  int size_;
};

// An IOBuffer over a string that it owns.
class LUMO_EXPORT StringIOBuffer : public IOBuffer {
 public:
  // Copies `s`.
  explicit StringIOBuffer(const std::string& s);
  // Takes over the characters of `*s` without copying them; `s` is destroyed.
  explicit StringIOBuffer(std::unique_ptr<std::string> s);
  ~StringIOBuffer() override;

  int size() const { return static_cast<int>(string_data_.size()); }

 private:
  std::string string_data_;
};

// A cursor over the first `size` bytes of another buffer, for writes that
// complete in pieces: data() is always the first byte not yet consumed. The
// cursor keeps the underlying buffer alive.
//
//   auto drainable = std::make_shared<DrainableIOBuffer>(buf, len);
//   write drainable->BytesRemaining() bytes from drainable->data();
//   on completion with n bytes: drainable->DidConsume(n); repeat while
//   drainable->BytesRemaining() > 0.
//
// Precondition: 0 <= BytesConsumed() <= size() at all times.
class LUMO_EXPORT DrainableIOBuffer : public IOBuffer {
 public:
  DrainableIOBuffer(std::shared_ptr<IOBuffer> base, int size);
  DrainableIOBuffer(std::shared_ptr<IOBuffer> base, size_t size);
  template <BufferSizeInteger T>
  DrainableIOBuffer(std::shared_ptr<IOBuffer> base, T size)
      : DrainableIOBuffer(std::move(base), static_cast<size_t>(size)) {}
  ~DrainableIOBuffer() override;

  // Advances the cursor by `bytes`.
  void DidConsume(int bytes);
  // Puts the cursor `bytes` past the start of the underlying buffer.
  void SetOffset(int bytes);

  int BytesRemaining() const { return size_ - used_; }
  int BytesConsumed() const { return used_; }
  int size() const { return size_; }

 private:
  std::shared_ptr<IOBuffer> base_;
  int size_;
  int used_ = 0;
};

// Calls free(); the deleter of blocks that come from malloc/realloc.
struct FreeDeleter {
  void operator()(void* ptr) const { std::free(ptr); }
};

// A resizable block with a position, for reads that accumulate: data() is
// the block's start plus offset().
//
//   buf->SetCapacity(total);
//   read up to buf->RemainingCapacity() bytes into buf->data();
//   after n bytes: buf->set_offset(buf->offset() + n);
//   the bytes received so far start at buf->StartOfBuffer().
class LUMO_EXPORT GrowableIOBuffer : public IOBuffer {
 public:
  GrowableIOBuffer();
  ~GrowableIOBuffer() override;

  // Resizes the block to `capacity` bytes, keeping the bytes below the new
  // capacity in place (the block itself may move). An offset beyond the new
  // capacity is pulled back to it. Capacity 0 releases the block.
  //
  // Returns false when the memory cannot be had (or `capacity` is negative);
  // the buffer is then unchanged: same block, contents, capacity and offset.
  [[nodiscard]] bool SetCapacity(int capacity);
  int capacity() const { return capacity_; }

  // `offset` must lie in [0, capacity()].
  void set_offset(int offset);
  int offset() const { return offset_; }

  int RemainingCapacity() const { return capacity_ - offset_; }
  char* StartOfBuffer() const { return real_data_.get(); }

 private:
  std::unique_ptr<char, FreeDeleter> real_data_;
  int capacity_ = 0;
  int offset_ = 0;
};

// An IOBuffer over memory it borrows and never frees. The lender keeps the
// memory alive for as long as the buffer is in use.
class LUMO_EXPORT WrappedIOBuffer : public IOBuffer {
 public:
  explicit WrappedIOBuffer(const char* data);
  ~WrappedIOBuffer() override;
};

}  // namespace lumo

#endif  // LUMO_NET_IO_BUFFER_H_
