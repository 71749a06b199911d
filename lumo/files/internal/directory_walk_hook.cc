/*
 * Keeps one process-wide callback in an atomic pointer and runs it synchronously on the notifying
 * thread.
 */
#include "lumo/files/internal/directory_walk_hook.h"

#include <atomic>

namespace lumo {
namespace internal {

namespace {

std::atomic<DirectoryListedHook> g_directory_listed_hook{nullptr};

}  // namespace

void SetDirectoryListedHookForTesting(DirectoryListedHook hook) {
  g_directory_listed_hook.store(hook, std::memory_order_release);
}

void NotifyDirectoryListed(const FilePath& directory) {
  // Loaded once into a local, so a hook cleared after the null check cannot turn into a null call.
  const DirectoryListedHook hook =
      g_directory_listed_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(directory);
}

}  // namespace internal
}  // namespace lumo
