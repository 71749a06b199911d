#ifndef LUMO_NET_COMPLETION_ONCE_CALLBACK_H_
#define LUMO_NET_COMPLETION_ONCE_CALLBACK_H_

#include "absl/functional/any_invocable.h"

namespace lumo {

// The completion of an asynchronous socket or connect operation: a move-only
// callable that runs at most once with the result (a NetError or a byte
// count). Run it as `std::move(callback)(result)`. Holders move it out before
// running it (`std::exchange(slot, nullptr)`), so that the callee may destroy
// the object that held it.
using CompletionOnceCallback = absl::AnyInvocable<void(int) &&>;

}  // namespace lumo

#endif  // LUMO_NET_COMPLETION_ONCE_CALLBACK_H_
