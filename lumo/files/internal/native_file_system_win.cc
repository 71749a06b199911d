#include <shlobj.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/str_cat.h"
#include "lumo/base/internal/windows_include.h"
// <windows.h> maps these names onto its A or W calls; here they are the
// functions of this file.
#undef GetFileAttributes
#undef RemoveDirectory

#include "lumo/base/utf_string_conversions.h"
#include "lumo/files/internal/native_file_system.h"
#include "lumo/files/scoped_handle.h"

namespace lumo {
namespace internal {

namespace {

constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

// The attribute bits the shared logic reads; the others (archive, hidden,
// ...) are left out, and a reparse point of any kind counts as a link.
uint32_t SharedAttributes(DWORD attributes) {
  const uint32_t kept =
      attributes & (kFileAttributeReadOnly | kFileAttributeDirectory |
                    kFileAttributeReparsePoint);
  return kept == 0 ? kFileAttributeNormal : kept;
}

// Restores the thread's last error when it goes out of scope, for clean-up
// steps that must not hide the error that made them necessary.
class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

absl::Time TimeFrom(const ::FILETIME& time) {
  return FromFileTime(FILETIME{time.dwLowDateTime, time.dwHighDateTime});
}

int64_t SizeFrom(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// Fills `info` from a WIN32_FILE_ATTRIBUTE_DATA or a
// BY_HANDLE_FILE_INFORMATION, which share these fields.
template <typename Data>
void FillInfo(const Data& data, File::Info* info) {
  info->size = SizeFrom(data.nFileSizeHigh, data.nFileSizeLow);
  info->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->last_modified = TimeFrom(data.ftLastWriteTime);
  info->last_accessed = TimeFrom(data.ftLastAccessTime);
  info->creation_time = TimeFrom(data.ftCreationTime);
}

bool IsLongPathForm(const std::wstring& path) {
  return path.rfind(kLongPathPrefix, 0) == 0;
}

// The path without its "\\?\" (or "\\?\UNC\") prefix.
std::wstring WithoutLongPathPrefix(const std::wstring& path) {
  if (path.rfind(kLongUncPrefix, 0) == 0) {
    return L"\\\\" + path.substr(wcslen(kLongUncPrefix));
  }
  if (IsLongPathForm(path)) return path.substr(wcslen(kLongPathPrefix));
  return path;
}

// The path of the open `handle` with links resolved, in the "\\?\" form;
// empty when the system cannot give it.
std::wstring FinalPath(HANDLE handle) {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::wstring();
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

// The absolute form of `wide` (nothing resolved), or empty.
std::wstring FullPath(const std::wstring& wide) {
  wchar_t* full = _wfullpath(nullptr, wide.c_str(), 0);
  if (full == nullptr) return std::wstring();
  std::wstring result(full);
  free(full);
  return result;
}

// Opens `path` without following a final reparse point, for its
// attributes only.
HANDLE OpenForInfo(const std::wstring& path, bool follow_link) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// Opens the directory `path` for listing, sharing reading and writing but
// not deletion, so that it cannot be renamed or removed while it is open.
// A final reparse point is opened itself unless `follow_link`, and refused;
// anything but a directory is refused too.
HANDLE OpenDirectory(const std::wstring& path, bool follow_link) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION information;
  DWORD refusal = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(handle, &information)) {
    refusal = GetLastError();
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) !=
             0) {
    refusal = static_cast<DWORD>(kErrorLinkRefused);
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    refusal = static_cast<DWORD>(kErrorNotADirectory);
  }
  if (refusal == ERROR_SUCCESS && !follow_link) {
    // Wine opens what a link points at even when asked for the link itself,
    // though it reports the link's own attributes by path.
    const DWORD own = GetFileAttributesW(path.c_str());
    if (own != INVALID_FILE_ATTRIBUTES &&
        (own & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      refusal = static_cast<DWORD>(kErrorLinkRefused);
    }
  }
  if (refusal == ERROR_SUCCESS) return handle;
  CloseHandle(handle);
  SetLastError(refusal);
  return INVALID_HANDLE_VALUE;
}

// Whether the open `handle` is the entry at the final path `path` (ASCII
// case ignored, as the file system does), and not what a link there points
// at; false with kErrorLinkRefused otherwise. A system that cannot give a
// handle's final path is taken at its word.
bool IsOpenedAt(HANDLE handle, const std::wstring& path) {
  const std::wstring final_path = FinalPath(handle);
  if (final_path.empty() ||
      CompareStringOrdinal(final_path.c_str(),
                           static_cast<int>(final_path.size()), path.c_str(),
                           static_cast<int>(path.size()), TRUE) == CSTR_EQUAL) {
    return true;
  }
  SetLastError(static_cast<DWORD>(kErrorLinkRefused));
  return false;
}

// Whether the entry at `path`, a final path, opens as itself rather than as
// what it links to. Windows opens a link itself when asked to; Wine follows
// a host's symbolic link whatever it is asked, and its RemoveDirectoryW
// then removes the link's (empty) target: such a link is refused
// (kErrorLinkRefused) rather than removed.
bool OpensAsItself(const std::wstring& path) {
  win::ScopedHandle handle(OpenForInfo(path, /*follow_link=*/false));
  return handle.IsValid() && IsOpenedAt(handle.Get(), path);
}

// Whether renaming `path` renames the entry itself: true unless it is a
// link that opens as what it points at (Wine then renames the link's
// target, which may lie anywhere), false with kErrorLinkRefused then.
bool LinkMovesAsItself(const FilePath& path) {
  const std::wstring wide = WidePath(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return true;
  }
  // The entry's own final path: its parent's, links resolved, and its name.
  win::ScopedHandle parent(
      OpenForInfo(WidePath(path.DirName()), /*follow_link=*/true));
  const std::wstring parent_path =
      parent.IsValid() ? FinalPath(parent.Get()) : std::wstring();
  if (parent_path.empty()) return true;
  std::wstring name;
  UTF8ToWide(path.BaseName().value(), &name);
  return OpensAsItself(parent_path + L"\\" + name);
}

// Runs `remove` on `path`; when that is refused because `path` is
// read-only, clears the attribute and tries once more, setting it back if
// that fails too.
template <typename Remove>
bool RemoveClearingReadOnly(const std::wstring& path, Remove remove) {
  if (remove(path.c_str())) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!SetFileAttributesW(path.c_str(),
                          attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return false;
  }
  if (remove(path.c_str())) return true;
  LastErrorKeeper keep;
  SetFileAttributesW(path.c_str(), attributes);
  return false;
}

bool DeleteOneFile(const wchar_t* path) { return DeleteFileW(path) != 0; }
bool RemoveOneDirectory(const wchar_t* path) {
  return RemoveDirectoryW(path) != 0;
}

// Clears the read-only attribute of the copy at `path`.
bool MakeCopyWritable(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  return SetFileAttributesW(path.c_str(),
                            attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) != 0;
}

// Whether `path` is an existing read-only file, which copies do not write
// over (ERROR_ACCESS_DENIED, as CopyFileW and MoveFileExW give on Windows;
// Wine would replace it).
bool IsReadOnlyFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return true;
}

// A name for a staged copy in the directory of `target`.
std::wstring StagingPath(const FilePath& target) {
  absl::BitGen generator;
  const std::string name = absl::StrCat(
      ".lumo-copy-", absl::Uniform<uint32_t>(generator, 0, 0x7FFFFFFF));
  return WidePath(target.DirName().Append(name));
}

}  // namespace

std::wstring WidePath(const FilePath& path) {
  std::wstring wide;
  UTF8ToWide(path.StripTrailingSeparators().value(), &wide);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.size() < kMaxPathLength || IsLongPathForm(wide)) return wide;
  // Only an absolute path can take the prefix, which turns off every other
  // interpretation of the text.
  if (wide.size() > 2 && wide[1] == L':' && wide[2] == L'\\') {
    return kLongPathPrefix + wide;
  }
  if (wide.size() > 2 && wide[0] == L'\\' && wide[1] == L'\\') {
    return kLongUncPrefix + wide.substr(2);
  }
  return wide;
}

std::string NativePath(const FilePath& path) {
  std::string native = path.StripTrailingSeparators().value();
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

uint32_t GetFileAttributes(const FilePath& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return kInvalidFileAttributes;
  return SharedAttributes(attributes);
}

bool MakeDirectory(const FilePath& path, bool private_mode) {
  // The directory takes the access rules of its parent; temporary
  // directories live in the user's own folder.
  return CreateDirectoryW(WidePath(path).c_str(), nullptr) != 0;
}

bool RemoveDirectory(const FilePath& path) {
  return RemoveDirectoryW(WidePath(path).c_str()) != 0;
}

bool CopyFileContents(const FilePath& from, const FilePath& to,
                      bool fail_if_exists) {
  const std::wstring source = WidePath(from);
  const std::wstring target = WidePath(to);
  if (IsReadOnlyFile(target)) return false;
  // The copy is made beside the target and moved onto it, so the target is
  // either what it was or the whole copy, never a part of one.
  std::wstring staged;
  for (int attempt = 0; attempt < 10; ++attempt) {
    staged = StagingPath(to);
    if (CopyFileW(source.c_str(), staged.c_str(), TRUE)) break;
    const DWORD error = GetLastError();
    staged.clear();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  if (staged.empty()) return false;
  const DWORD move_flags = fail_if_exists ? 0 : MOVEFILE_REPLACE_EXISTING;
  if (MakeCopyWritable(staged) &&
      MoveFileExW(staged.c_str(), target.c_str(), move_flags)) {
    return true;
  }
  LastErrorKeeper keep;
  DeleteFileW(staged.c_str());
  return false;
}

bool MovePathReplacing(const FilePath& from, const FilePath& to) {
  if (!LinkMovesAsItself(from)) return false;
  return MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                     MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) != 0;
}

bool MovePathNoReplace(const FilePath& from, const FilePath& to) {
  if (!LinkMovesAsItself(from)) return false;
  return MoveFileW(WidePath(from).c_str(), WidePath(to).c_str()) != 0;
}

bool ReplaceExistingFile(const FilePath& replaced,
                         const FilePath& replacement) {
  const std::wstring replaced_path = WidePath(replaced);
  if (GetFileAttributesW(replaced_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  return ReplaceFileW(replaced_path.c_str(), WidePath(replacement).c_str(),
                      nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr) != 0;
}

bool CanAddFile(const FilePath& path) {
  win::ScopedHandle handle(
      CreateFileW(WidePath(path).c_str(), FILE_ADD_FILE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle.IsValid();
}

bool StatPath(const FilePath& path, File::Info* info) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard,
                            &data)) {
    return false;
  }
  FillInfo(data, info);
  return true;
}

bool StatDescriptor(PlatformFile file, File::Info* info) {
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(file, &data)) return false;
  FillInfo(data, info);
  return true;
}

std::string TemporaryDirectory() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, buffer);
  if (length == 0 || length >= MAX_PATH) return std::string();
  return WideToUTF8(std::wstring(buffer, length));
}

std::string UserHomeDirectory() {
  wchar_t buffer[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr,
                              SHGFP_TYPE_CURRENT, buffer))) {
    return std::string();
  }
  return WideToUTF8(std::wstring(buffer));
}

FilePath FileSystemRoot() { return FilePath("C:\\"); }

FilePath ResolvedPath(const FilePath& path) {
  // The absolute form first, then, for a path that exists, every link on
  // the way resolved, as the other systems' resolution does.
  const std::wstring full = FullPath(WidePath(path));
  if (full.empty()) return FilePath();
  win::ScopedHandle handle(OpenForInfo(full, /*follow_link=*/true));
  if (!handle.IsValid()) return FilePath();
  std::wstring resolved = WithoutLongPathPrefix(FinalPath(handle.Get()));
  if (resolved.empty()) resolved = full;
  if (resolved.size() >= kMaxPathLength) {
    SetLastError(ERROR_BAD_PATHNAME);
    return FilePath();
  }
  return FilePath::FromWideCharUnsafe(
      std::u16string(resolved.begin(), resolved.end()));
}

bool CurrentDirectory(std::string* directory) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
  if (length == 0 || length >= MAX_PATH) return false;
  *directory = WideToUTF8(std::wstring(buffer, length));
  return !directory->empty();
}

bool ChangeDirectory(const FilePath& path) {
  return SetCurrentDirectoryW(WidePath(path).c_str()) != 0;
}

bool CreatePrivateFile(const FilePath& path) {
  win::ScopedHandle file(
      CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.IsValid();
}

FilePath LongPathForm(const FilePath& path) {
  const std::wstring wide = WidePath(path);
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetLongPathNameW(wide.c_str(), buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return path;
  return FilePath(WideToUTF8(std::wstring(buffer, length)));
}

bool RemoveAtReboot(const FilePath& path) {
  return MoveFileExW(WidePath(path).c_str(), nullptr,
                     MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

DirectoryHandle DirectoryHandle::Open(const FilePath& path, bool follow_link) {
  std::wstring wide = WidePath(path);
  if (wide.empty()) wide = L".";
  HANDLE handle = OpenDirectory(wide, follow_link);
  if (handle == INVALID_HANDLE_VALUE) return DirectoryHandle();
  // Entries are reached through the directory's final path, which no link
  // and no change of the current directory can redirect, and which is not
  // held to the length limit.
  std::wstring final_path = FinalPath(handle);
  if (final_path.empty()) {
    final_path = FullPath(wide);
    if (final_path.size() >= kMaxPathLength) {
      final_path = WidePath(FilePath::FromWideCharUnsafe(
          std::u16string(final_path.begin(), final_path.end())));
    }
  }
  if (final_path.empty()) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error == ERROR_SUCCESS ? ERROR_BAD_PATHNAME : error);
    return DirectoryHandle();
  }
  while (final_path.size() > 1 && final_path.back() == L'\\') {
    final_path.pop_back();
  }
  return DirectoryHandle(handle, std::move(final_path));
}

std::wstring DirectoryHandle::ChildPath(const std::string& name) const {
  std::wstring wide;
  UTF8ToWide(name, &wide);
  return path_ + L"\\" + wide;
}

DirectoryHandle DirectoryHandle::OpenChild(const std::string& name) const {
  const std::wstring child = ChildPath(name);
  HANDLE handle = OpenDirectory(child, /*follow_link=*/false);
  if (handle == INVALID_HANDLE_VALUE) return DirectoryHandle();
  // The directory opened must be the entry itself: a handle whose final
  // path is elsewhere came through a link that took the entry's place after
  // it was looked at (Wine follows links even when asked not to).
  if (!IsOpenedAt(handle, child)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return DirectoryHandle();
  }
  return DirectoryHandle(handle, child);
}

bool DirectoryHandle::ReadEntries(
    std::vector<FileEnumerator::FileInfo>* entries) const {
  entries->clear();
  const std::wstring filter = path_ + L"\\*";
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW(filter.c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // A directory without even "." and ".." (a drive's root) is empty.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    entries->emplace_back(WideToUTF8(std::wstring(data.cFileName)),
                          SharedAttributes(data.dwFileAttributes),
                          SizeFrom(data.nFileSizeHigh, data.nFileSizeLow),
                          TimeFrom(data.ftLastWriteTime));
  } while (FindNextFileW(search, &data));
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    entries->clear();
    SetLastError(error);
    return false;
  }
  SortEntriesByName(entries);
  return true;
}

uint32_t DirectoryHandle::ChildAttributes(const std::string& name) const {
  // Windows refuses these characters in names, so nothing can have such a
  // name: it is missing, not malformed (a name with "*" or "?" is then read
  // as a pattern).
  if (name.find_first_of("*?<>|\"") != std::string::npos) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidFileAttributes;
  }
  const DWORD attributes = GetFileAttributesW(ChildPath(name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return kInvalidFileAttributes;
  return SharedAttributes(attributes);
}

bool DirectoryHandle::RemoveChild(const std::string& name) const {
  const std::wstring child = ChildPath(name);
  const DWORD attributes = GetFileAttributesW(child.c_str());
  // A link to a directory (a symbolic link or a junction) is removed as a
  // directory; that removes the link, never what it points at.
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (!OpensAsItself(child)) return false;
    return RemoveClearingReadOnly(child, RemoveOneDirectory);
  }
  return RemoveClearingReadOnly(child, DeleteOneFile);
}

bool DirectoryHandle::RemoveChildDirectory(const std::string& name) const {
  const std::wstring child = ChildPath(name);
  const DWORD attributes = GetFileAttributesW(child.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(static_cast<DWORD>(kErrorNotADirectory));
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !OpensAsItself(child)) {
    return false;
  }
  return RemoveClearingReadOnly(child, RemoveOneDirectory);
}

bool DirectoryHandle::MakeWritable() const {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle_.Get(), &information)) return false;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return true;
  }
  return SetFileAttributesW(path_.c_str(),
                            information.dwFileAttributes &
                                ~DWORD{FILE_ATTRIBUTE_READONLY}) != 0;
}

bool DirectoryHandle::MakeChildDirectory(const std::string& name) const {
  return CreateDirectoryW(ChildPath(name).c_str(), nullptr) != 0;
}

bool DirectoryHandle::RenameChild(const std::string& from,
                                  const std::string& to) const {
  const std::wstring target = ChildPath(to);
  if (IsReadOnlyFile(target)) return false;
  return MoveFileExW(ChildPath(from).c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING) != 0;
}

bool DirectoryHandle::CopyChildFileTo(const std::string& name,
                                      const DirectoryHandle& target,
                                      const std::string& target_name) const {
  const std::wstring source = ChildPath(name);
  const DWORD attributes = GetFileAttributesW(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(static_cast<DWORD>(kErrorLinkRefused));
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(static_cast<DWORD>(kErrorIsADirectory));
    return false;
  }
  const std::wstring copy = target.ChildPath(target_name);
  if (!CopyFileW(source.c_str(), copy.c_str(), TRUE)) {
    const DWORD error = GetLastError();
    // What a failed copy may have left was made by it: the target name was
    // free.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      DeleteFileW(copy.c_str());
    }
    SetLastError(error);
    return false;
  }
  if (MakeCopyWritable(copy)) return true;
  LastErrorKeeper keep;
  DeleteFileW(copy.c_str());
  return false;
}

bool DirectoryHandle::CopyChildLinkTo(const std::string& name,
                                      const DirectoryHandle& target,
                                      const std::string& target_name) const {
  // The link itself is copied, with its target text, never what it points
  // at.
  BOOL cancel = FALSE;
  return CopyFileExW(ChildPath(name).c_str(),
                     target.ChildPath(target_name).c_str(), nullptr, nullptr,
                     &cancel,
                     COPY_FILE_COPY_SYMLINK | COPY_FILE_FAIL_IF_EXISTS) != 0;
}

int LastSystemError() { return static_cast<int>(GetLastError()); }

void SetLastSystemError(int error) { SetLastError(static_cast<DWORD>(error)); }

bool IsNotFoundError(int error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool IsExistsError(int error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

bool IsLinkRefusedError(int error) {
  return error == kErrorLinkRefused || error == kErrorNotADirectory;
}

}  // namespace internal
}  // namespace lumo
