/*
 * Joins a thread's task queue to the controller that drives its pump. Posted tasks wait in the
 * queue until the controller's DoWork() calls back here, first to pick a task and then to learn
 * how long the pump may sleep. Init() has to come before binding, because binding and task
 * selection use the queue without checking for it. Binding also sets the thread slot read by
 * GetCurrent(), and the destructor clears it.
 */
#include "lumo/task/thread_task_manager_impl.h"

#include "lumo/task/event_pump_io_libuv.h"
#include "lumo/task/internal/thread_slots.h"

namespace lumo {

std::shared_ptr<ThreadTaskManager> CreateUnboundThreadTaskManager() {
  std::shared_ptr<internal::ThreadTaskManagerImpl> manager =
      internal::ThreadTaskManagerImpl::CreateUnbound();
  // This cannot be done by the constructor: weak_from_this() stays empty until a std::shared_ptr
  // owns the object.
  manager->Init();
  return manager;
}

namespace internal {

// static
std::shared_ptr<ThreadTaskManagerImpl> ThreadTaskManagerImpl::CreateUnbound() {
  return std::make_shared<ThreadTaskManagerImpl>(
      ThreadTaskController::CreateUnbound());
}

// static
ThreadTaskManagerImpl* ThreadTaskManagerImpl::GetCurrent() {
  return static_cast<ThreadTaskManagerImpl*>(CurrentManagerSlot().Get());
}

ThreadTaskManagerImpl::ThreadTaskManagerImpl(
    std::unique_ptr<ThreadTaskController> controller)
    : controller_(std::move(controller)) {}

ThreadTaskManagerImpl::~ThreadTaskManagerImpl() {
  // Goes first, so that the destructors of queued closures no longer find this runner through
  // ThreadTaskRunnerHandle.
  task_runner_handle_.reset();
  // Queued tasks die here, while this manager is still the thread's current
  // one and its pump still exists: a dying socket may hand its handle to the
  // pump.
  if (task_queue_) {
    task_queue_->Shutdown();
    task_queue_.reset();
  }
  controller_.reset();
  ThreadLocalStorage::Slot& slot = CurrentManagerSlot();
  // A manager that was never bound, or was replaced in the slot by another one, must leave the
  // other's entry alone.
  if (slot.Get() == this) slot.Set(nullptr);
}

void ThreadTaskManagerImpl::Init() {
  task_queue_ = std::make_shared<TaskQueue>();
  std::weak_ptr<ThreadTaskManagerImpl> weak_self = weak_from_this();
  // weak_from_this() returns an empty pointer instead of throwing, so missing shared ownership has
  // to be detected here.
  if (weak_self.expired()) throw std::bad_weak_ptr();
  task_queue_->Init(std::move(weak_self));
}

std::shared_ptr<SingleThreadTaskRunner> ThreadTaskManagerImpl::GetTaskRunner() {
  return task_queue_->GetDefaultTaskRunner();
}

std::shared_ptr<SequencedTaskRunner>
ThreadTaskManagerImpl::GetTaskRunnerForCurrentTask() {
  return task_queue_->GetDefaultTaskRunner();
}

void ThreadTaskManagerImpl::BindToCurrentThreadWithEventPump(
    std::unique_ptr<EventPump> pump) {
  // The source goes in before the pump does, because DoWork() calls through it without a null
  // check.
  controller_->SetSequencedTaskSource(this);
  controller_->BindToCurrentThreadWithEventPump(std::move(pump));
  task_queue_->BindToCurrentThread();
  CurrentManagerSlot().Set(this);
  task_runner_handle_ = std::make_unique<ThreadTaskRunnerHandle>(
      task_queue_->GetDefaultTaskRunner());
}

void ThreadTaskManagerImpl::SetWorkBatchSize(int size) {
  // Clamped before the cast: -4 converted to unsigned would become a huge batch instead of 1.
  controller_->SetWorkBatchSize(size < 1 ? 1u
                                         : static_cast<unsigned int>(size));
}

std::optional<PendingTask> ThreadTaskManagerImpl::SelectNextTask(
    absl::Duration now) {
  task_queue_->MoveReadyDelayedTasksToWorkQueue(now);
  // Immediate work first, but a due task that has waited long enough goes
  // ahead of it.
  if (task_queue_->HasOverdueReadyTask(now)) {
    return task_queue_->TakeNextReadyDelayedTask();
  }
  std::optional<PendingTask> task = task_queue_->TakeNextImmediateTask();
  if (task) return task;
  return task_queue_->TakeNextReadyDelayedTask();
}

absl::Duration ThreadTaskManagerImpl::DelayTillNextTask(absl::Duration now) {
  return task_queue_->GetNextScheduledWakeUpDelay(now);
}

void ThreadTaskManagerImpl::ScheduleWork() { controller_->ScheduleWork(); }

bool ThreadTaskManagerImpl::IsType(EventPumpType type) const {
  // Before binding there is no pump, so every type gives false.
  EventPump* pump = controller_ ? controller_->GetBoundMessagePump() : nullptr;
  return pump != nullptr && pump->GetType() == type;
}

EventPumpIOLibUV* ThreadTaskManagerImpl::GetEventPumpLibUV() const {
  return static_cast<EventPumpIOLibUV*>(controller_->GetBoundMessagePump());
}

uv_loop_t* ThreadTaskManagerImpl::GetUVLoop() const {
  return GetEventPumpLibUV()->GetUVLoop();
}

}  // namespace internal
}  // namespace lumo
