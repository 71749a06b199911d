#ifndef LUMO_NET_WEAK_FACTORY_H_
#define LUMO_NET_WEAK_FACTORY_H_

#include <memory>

namespace lumo {

// Lets code that has just run a callback find out whether the callback
// destroyed the object, without touching the object: the owner holds a
// WeakFactory, takes a weak proxy before the call and asks
// GetThisFromWeakProxy afterwards. Single-threaded, like its owner.
template <typename T>
struct WeakWrapper {
  T* ptr;
};

template <typename T>
class WeakFactory {
 public:
  explicit WeakFactory(T* owner)
      : wrapper_(std::make_shared<WeakWrapper<T>>(WeakWrapper<T>{owner})) {}
  WeakFactory(const WeakFactory&) = delete;
  WeakFactory& operator=(const WeakFactory&) = delete;
  // Declared as the owner's last member, so it goes first when the owner is
  // destroyed and every proxy reads null from then on.
  ~WeakFactory() {
    wrapper_->ptr = nullptr;
    wrapper_.reset();
  }

  std::weak_ptr<WeakWrapper<T>> GetWeakProxy() const { return wrapper_; }

 private:
  std::shared_ptr<WeakWrapper<T>> wrapper_;
};

// The object behind `proxy`, or null once it has been destroyed.
template <typename T>
T* GetThisFromWeakProxy(std::weak_ptr<WeakWrapper<T>> proxy) {
  std::shared_ptr<WeakWrapper<T>> wrapper = proxy.lock();
  return wrapper ? wrapper->ptr : nullptr;
}

}  // namespace lumo

#endif  // LUMO_NET_WEAK_FACTORY_H_
