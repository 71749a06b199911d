#ifndef LUMO_BASE_NO_DESTRUCTOR_H_
#define LUMO_BASE_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace lumo {

// Holds a T that is constructed in place and never destroyed. Meant for
// function-local statics that must outlive every other static object (for
// example the logger, which may be used from destructors of other statics):
//
//   static NoDestructor<Foo> foo(args);
//   foo->Bar();
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace lumo

#endif  // LUMO_BASE_NO_DESTRUCTOR_H_
