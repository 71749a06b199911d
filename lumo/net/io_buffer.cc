#include "lumo/net/io_buffer.h"

#include <utility>

namespace lumo {

// IOBuffer --------------------------------------------------------------------

IOBuffer::IOBuffer() : data_(nullptr) {}

IOBuffer::IOBuffer(int buffer_size) {
  AssertValidBufferSize(buffer_size);
  data_ = new char[buffer_size];
}

IOBuffer::IOBuffer(size_t buffer_size) {
  AssertValidBufferSize(buffer_size);
  data_ = new char[buffer_size];
}

IOBuffer::IOBuffer(char* data) : data_(data) {}

IOBuffer::~IOBuffer() {
  delete[] data_;
  data_ = nullptr;
}

void IOBuffer::AssertValidBufferSize(int size) {}

void IOBuffer::AssertValidBufferSize(size_t size) {}

// IOBufferWithSize -----------------------------------------------------------

IOBufferWithSize::IOBufferWithSize(int size) : IOBuffer(size), size_(size) {}

IOBufferWithSize::IOBufferWithSize(size_t size)
    : IOBuffer(size), size_(static_cast<int>(size)) {}

IOBufferWithSize::IOBufferWithSize(char* data, int size)
    : IOBuffer(data), size_(size) {
  AssertValidBufferSize(size);
}

IOBufferWithSize::IOBufferWithSize(char* data, size_t size)
    : IOBuffer(data), size_(static_cast<int>(size)) {
  AssertValidBufferSize(size);
}

IOBufferWithSize::~IOBufferWithSize() = default;

// StringIOBuffer -------------------------------------------------------------

StringIOBuffer::StringIOBuffer(const std::string& s) : string_data_(s) {
  AssertValidBufferSize(s.size());
  data_ = string_data_.data();
}

StringIOBuffer::StringIOBuffer(std::unique_ptr<std::string> s) {
  AssertValidBufferSize(s->size());
  string_data_.swap(*s);
  data_ = string_data_.data();
}

StringIOBuffer::~StringIOBuffer() {
  // The characters belong to string_data_, not to the base.
  data_ = nullptr;
}

// DrainableIOBuffer ----------------------------------------------------------

DrainableIOBuffer::DrainableIOBuffer(std::shared_ptr<IOBuffer> base, int size)
    : IOBuffer(base->data()), base_(std::move(base)), size_(size) {
  AssertValidBufferSize(size);
}

DrainableIOBuffer::DrainableIOBuffer(std::shared_ptr<IOBuffer> base,
                                     size_t size)
    : IOBuffer(base->data()),
      base_(std::move(base)),
      size_(static_cast<int>(size)) {
  AssertValidBufferSize(size);
}

DrainableIOBuffer::~DrainableIOBuffer() {
  // The bytes belong to base_.
  data_ = nullptr;
}

void DrainableIOBuffer::DidConsume(int bytes) { SetOffset(used_ + bytes); }

void DrainableIOBuffer::SetOffset(int bytes) {
  used_ = bytes;
  data_ = base_->data() + used_;
}

// GrowableIOBuffer -----------------------------------------------------------

GrowableIOBuffer::GrowableIOBuffer() = default;

GrowableIOBuffer::~GrowableIOBuffer() {
  // The block belongs to real_data_ (malloc'ed, not new[]'ed).
  data_ = nullptr;
}

bool GrowableIOBuffer::SetCapacity(int capacity) {
  if (capacity < 0) return false;
  if (capacity == 0) {
    // realloc(p, 0) may free p and return null, which cannot be told apart
    // from a failure; release the block explicitly instead.
    real_data_.reset();
  } else {
    // On failure realloc leaves the old block alone, and so does this.
    void* grown = std::realloc(real_data_.get(), static_cast<size_t>(capacity));
    if (grown == nullptr) return false;
    // The old block now belongs to realloc; give up ownership without freeing.
    (void)real_data_.release();
    real_data_.reset(static_cast<char*>(grown));
  }
  capacity_ = capacity;
  if (offset_ > capacity_) offset_ = capacity_;
  // The block may have moved.
  set_offset(offset_);
  return true;
}

void GrowableIOBuffer::set_offset(int offset) {
  offset_ = offset;
  data_ = real_data_.get() + offset_;
}

// WrappedIOBuffer ------------------------------------------------------------

WrappedIOBuffer::WrappedIOBuffer(const char* data)
    : IOBuffer(const_cast<char*>(data)) {}

WrappedIOBuffer::~WrappedIOBuffer() {
  // Borrowed memory: never freed here.
  data_ = nullptr;
}

}  // namespace lumo
