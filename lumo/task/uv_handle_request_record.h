#ifndef LUMO_TASK_UV_HANDLE_REQUEST_RECORD_H_
#define LUMO_TASK_UV_HANDLE_REQUEST_RECORD_H_

#include <uv.h>

#include <memory>
#include <unordered_map>

#include "lumo/base/export.h"

namespace lumo {

// The libuv requests still in flight on a handle that its owner has closed.
// libuv completes them (cancelled) before the handle's close callback runs,
// so their memory must live until then; the record keeps it and frees each
// request once, when the record is destroyed. Slots follow uv_req_type.
struct LUMO_EXPORT UVHandleRequestRecord {
  std::unique_ptr<uv_req_t> req;
  std::unique_ptr<uv_connect_t> connect_req;
  std::unique_ptr<uv_write_t> write_req;
  std::unique_ptr<uv_shutdown_t> shutdown_req;
  std::unique_ptr<uv_udp_send_t> udp_send_req;
  std::unique_ptr<uv_fs_t> fs_req;
  std::unique_ptr<uv_work_t> work_req;
  std::unique_ptr<uv_getaddrinfo_t> getaddrinfo_req;
  std::unique_ptr<uv_getnameinfo_t> getnameinfo_req;
};

// Records of closing handles, keyed by handle. Owned by the IO pump; used on
// its thread only.
class LUMO_EXPORT UVHandleRequestRecordManager {
 public:
  UVHandleRequestRecordManager();
  UVHandleRequestRecordManager(const UVHandleRequestRecordManager&) = delete;
  UVHandleRequestRecordManager& operator=(const UVHandleRequestRecordManager&) =
      delete;
  ~UVHandleRequestRecordManager();

  // Keeps `record` under `handle`. A handle that already has a record keeps
  // the old one; the new record is destroyed at once.
  void SetRequestRecord(uv_handle_t* handle,
                        std::unique_ptr<UVHandleRequestRecord> record);

  // Removes and returns the record of `handle`; null when there is none.
  std::unique_ptr<UVHandleRequestRecord> GetAndPopRequestRecord(
      uv_handle_t* handle);

  size_t size() const { return records_.size(); }

 private:
  std::unordered_map<uv_handle_t*, std::unique_ptr<UVHandleRequestRecord>>
      records_;
};

// Close callbacks for uv_close().
//
// Releases a handle allocated with `new` as its concrete libuv type
// (uv_tcp_t, uv_udp_t, uv_timer_t, ...).
LUMO_EXPORT void UVHandleCloseCallbackDelete(uv_handle_t* handle);

// Destroys the handle's record held by the loop's IO pump (releasing the
// requests in it), then releases the handle as UVHandleCloseCallbackDelete
// does. Does nothing when the loop carries no pump.
LUMO_EXPORT void UVHandleCloseCallbackDeleteWithRequestRecord(
    uv_handle_t* handle);

// free()s a handle allocated with malloc.
LUMO_EXPORT void UVHandleCloseCallbackFree(uv_handle_t* handle);

}  // namespace lumo

#endif  // LUMO_TASK_UV_HANDLE_REQUEST_RECORD_H_
