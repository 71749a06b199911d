/*
 * Releases libuv handles from their close callbacks and keeps the requests still in flight on them
 * alive until then. An owner stores a record under the handle before closing it; the callback pops
 * that record through the pump found in the loop's data, which frees the requests, then frees the
 * handle.
 */
#include "lumo/task/uv_handle_request_record.h"

#include <cstdlib>

#include "lumo/task/event_pump_io_libuv.h"

namespace lumo {

namespace {

constexpr size_t kInitialBuckets = 8;

// A handle is released as the type it was allocated as, so that sized
// deallocation sees the right size.
void DeleteHandleAsConcreteType(uv_handle_t* handle) {
  // The map expands to one case per libuv handle type, so UV_TCP deletes a uv_tcp_t.
  switch (handle->type) {
#define LUMO_DELETE_HANDLE(uc, lc)                 \
  case UV_##uc:                                    \
    delete reinterpret_cast<uv_##lc##_t*>(handle); \
    return;
    UV_HANDLE_TYPE_MAP(LUMO_DELETE_HANDLE)
#undef LUMO_DELETE_HANDLE
    default:
      delete handle;
      return;
  }
}

}  // namespace

UVHandleRequestRecordManager::UVHandleRequestRecordManager()
    : records_(kInitialBuckets) {
  records_.max_load_factor(1.0f);
}

UVHandleRequestRecordManager::~UVHandleRequestRecordManager() = default;

void UVHandleRequestRecordManager::SetRequestRecord(
    uv_handle_t* handle, std::unique_ptr<UVHandleRequestRecord> record) {
  // On a taken key try_emplace leaves `record` unmoved, so it dies with the parameter.
  records_.try_emplace(handle, std::move(record));
}

std::unique_ptr<UVHandleRequestRecord>
UVHandleRequestRecordManager::GetAndPopRequestRecord(uv_handle_t* handle) {
  auto it = records_.find(handle);
  if (it == records_.end()) return nullptr;
  std::unique_ptr<UVHandleRequestRecord> record = std::move(it->second);
  records_.erase(it);
  return record;
}

void UVHandleCloseCallbackDelete(uv_handle_t* handle) {
  if (handle == nullptr) return;
  DeleteHandleAsConcreteType(handle);
}

void UVHandleCloseCallbackDeleteWithRequestRecord(uv_handle_t* handle) {
  if (handle == nullptr || handle->loop == nullptr ||
      handle->loop->data == nullptr) {
    return;
  }
  auto* pump = static_cast<EventPumpIOLibUV*>(handle->loop->data);
  // Popping before the delete leaves no entry behind for a later handle allocated at the same
  // address.
  pump->GetAndPopRequestRecord(handle).reset();
  DeleteHandleAsConcreteType(handle);
}

void UVHandleCloseCallbackFree(uv_handle_t* handle) { std::free(handle); }

}  // namespace lumo
