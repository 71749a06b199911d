#ifndef LUMO_FILES_INTERNAL_DIRECTORY_WALK_HOOK_H_
#define LUMO_FILES_INTERNAL_DIRECTORY_WALK_HOOK_H_

#include "lumo/files/file_path.h"

namespace lumo {
namespace internal {

// A seam for tests of directory walks (enumeration, deletion, tree copies):
// the hook runs each time a walk has read the entries of a directory and
// before it acts on any of them, which is where a racing process could swap
// an entry. `directory` is the path the walk would name the directory by.
// Set it only while no walk runs on another thread; null removes it.
using DirectoryListedHook = void (*)(const FilePath& directory);
void SetDirectoryListedHookForTesting(DirectoryListedHook hook);

// Called by the walks; does nothing unless a test has set a hook.
void NotifyDirectoryListed(const FilePath& directory);

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_FILES_INTERNAL_DIRECTORY_WALK_HOOK_H_
