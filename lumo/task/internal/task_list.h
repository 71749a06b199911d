#ifndef LUMO_TASK_INTERNAL_TASK_LIST_H_
#define LUMO_TASK_INTERNAL_TASK_LIST_H_

#include <cstddef>
#include <utility>
#include <vector>

// Not part of the interface: installed with the public headers only because
// lumo/task/task_queue.h holds one of these lists by value. It may change in
// any release.

namespace lumo::internal {

// A first-in first-out list that is filled at the back and drained from the
// front, then emptied and filled again. It keeps its storage between rounds,
// so a queue that swaps two of these allocates nothing in its steady state
// (a deque would allocate and free a block every few elements, inside the
// producers' lock).
// Each list sits on cache lines of its own: producers append to one while
// the owner drains the other.
template <class T>
class alignas(64) TaskList {
 public:
  TaskList() = default;
  TaskList(TaskList&& other) noexcept
      : items_(std::move(other.items_)), head_(other.head_) {
    other.items_.clear();
    other.head_ = 0;
  }
  TaskList& operator=(TaskList&& other) noexcept {
    items_ = std::move(other.items_);
    head_ = other.head_;
    other.items_.clear();
    other.head_ = 0;
    return *this;
  }

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }

  void push_back(T item) { items_.push_back(std::move(item)); }
  template <class... Args>
  void emplace_back(Args&&... args) {
    items_.emplace_back(std::forward<Args>(args)...);
  }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }

  // The front element must have been moved out or be disposable; it is
  // destroyed when the list next empties.
  void pop_front() {
    if (++head_ == items_.size()) clear();
  }

  void clear() {
    items_.clear();
    head_ = 0;
    // A burst can leave a large block behind; keep a moderate one only.
    if (items_.capacity() > kMaxKeptCapacity) {
      std::vector<T>().swap(items_);
    }
  }

  // Exchanges this list's storage with `items`, which then holds this
  // list's elements from its front on; this list holds all of `items`.
  void SwapItems(std::vector<T>& items) {
    if (head_ != 0) {
      items_.erase(items_.begin(), items_.begin() + head_);
      head_ = 0;
    }
    items_.swap(items);
  }

  void swap(TaskList& other) {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

 private:
  static constexpr size_t kMaxKeptCapacity = 1 << 14;

  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace lumo::internal

#endif  // LUMO_TASK_INTERNAL_TASK_LIST_H_
