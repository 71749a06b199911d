#ifndef LUMO_TASK_CALLBACK_H_
#define LUMO_TASK_CALLBACK_H_

#include <functional>

#include "absl/functional/any_invocable.h"

namespace lumo {

// The body of every task: a move-only callable that runs at most once. Run it
// as `std::move(closure)()`; running leaves the closure spent.
using OnceClosure = absl::AnyInvocable<void() &&>;

// The copyable variant, for work that runs many times (repeating timers, quit
// closures).
using RepeatingClosure = std::function<void()>;

}  // namespace lumo

#endif  // LUMO_TASK_CALLBACK_H_
