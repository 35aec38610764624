// SPDX-License-Identifier: MIT
// The bridge between workers and the window thread: a queue of our own under
// a mutex, with an eventfd the window thread watches. Workers never call into
// Qt, and the window thread never waits for a worker: when it needs a
// worker's result it waits in a loop of its own that keeps serving (Await).
#include <unistd.h>

#include <system_error>
#include <utility>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>

#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {
namespace {

// Threads started by StartThread have no Qt event dispatcher; ProcessEvents
// there has nothing to do and must not make Qt adopt the thread.
thread_local bool t_ourWorker = false;

}  // namespace

void QtToolkit::Impl::Wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
}

bool QtToolkit::Impl::Enqueue(std::shared_ptr<Task> task) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (ending) return false;
    queue.push_back(std::move(task));
  }
  Wake();
  return true;
}

bool QtToolkit::Impl::Call(std::function<void()> fn, bool exclusive) {
  if (OnWindowThread()) {
    fn();
    return true;
  }
  auto task = std::make_shared<Task>();
  task->run = std::move(fn);
  task->exclusive = exclusive;
  auto done = task->done.get_future();
  if (!Enqueue(std::move(task))) return false;
  return done.get();
}

void QtToolkit::Impl::Post(std::function<void()> fn) {
  if (OnWindowThread()) {
    QMetaObject::invokeMethod(
        context,
        [w = self, fn = std::move(fn)] {
          if (auto s = w.lock()) fn();
        },
        Qt::QueuedConnection);
    return;
  }
  auto task = std::make_shared<Task>();
  task->run = std::move(fn);
  Enqueue(std::move(task));
}

void QtToolkit::Impl::MarkEnding() {
  std::deque<std::shared_ptr<Task>> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
    cancelled.swap(queue);
    for (auto& task : deferred) cancelled.push_back(std::move(task));
    deferred.clear();
  }
  for (auto& task : cancelled) {
    if (task->cancel) task->cancel();
    task->done.set_value(false);
  }
}

void QtToolkit::Impl::Drain() {
  std::uint64_t count = 0;
  while (::read(wakeFd, &count, sizeof count) > 0) {
  }
  // Only the requests present now: a worker that asks again at once must
  // not keep the window thread from its own events. Later ones woke us again.
  std::size_t pending = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pending = queue.size();
  }
  for (; pending > 0; --pending) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (queue.empty()) break;
      task = std::move(queue.front());
      queue.pop_front();
      // A list-page read asked for during another one's wait runs after it.
      if (task->exclusive && awaiting > 0) {
        deferred.push_back(std::move(task));
        continue;
      }
    }
    task->run();
    task->done.set_value(true);
  }
  bool exit = false;
  int code = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    exit = std::exchange(exitWanted, false);
    code = wantedExitCode;
  }
  if (exit) BeginEnd(code);
}

bool QtToolkit::Impl::Await(Routine work) {
  if (endBegun || finished) return false;
  auto s = self.lock();
  if (!s) return false;
  auto slot = std::make_shared<qt_detail::AwaitSlot>();
  auto job = std::make_shared<Routine>(std::move(work));
  const bool started = StartWorker([w = self, slot, job] {
    (*job)();
    *job = nullptr;
    if (auto toolkit = w.lock()) {
      Impl* impl = toolkit->d_.get();
      impl->Post([slot] {
        slot->done = true;
        if (slot->loop != nullptr) slot->loop->exit();
      });
    }
  });
  if (Ending()) return false;
  if (!started) {
    // No thread could be made (memory or the limit of processes ran out):
    // waiting would hold every window still for good, and the caller would
    // drop the user's action. The work is done here instead; the windows
    // are still while it runs, for no longer than its own time limits.
    (*job)();
    *job = nullptr;
    return !endBegun && !finished;
  }
  QEventLoop loop;
  slot->loop = &loop;
  ++awaiting;
  awaitLoops.push_back(&loop);
  // Only the asking window waits: another window of the program (the
  // download list) stays in the user's hands. A modal window's owners stay
  // blocked as ever.
  const std::uint64_t held = WindowToHold();
  blocker->Hold(held);
  QGuiApplication::setOverrideCursor(Qt::BusyCursor);
  if (!slot->done && !endBegun && !finished) loop.exec();
  QGuiApplication::restoreOverrideCursor();
  blocker->Release(held);
  awaitLoops.pop_back();
  slot->loop = nullptr;
  if (--awaiting == 0) ResumeDeferred();
  return slot->done && !endBegun && !finished;
}

bool QtToolkit::Impl::Ending() const {
  std::lock_guard<std::mutex> lock(mutex);
  return ending;
}

void QtToolkit::Impl::ResumeDeferred() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (deferred.empty()) return;
    while (!deferred.empty()) {
      queue.push_front(std::move(deferred.back()));
      deferred.pop_back();
    }
  }
  Wake();
}

bool QtToolkit::Impl::StartWorker(Routine routine) {
  std::shared_ptr<qt_detail::ThreadCount> count = threads;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (ending) return false;
  }
  {
    std::lock_guard<std::mutex> lock(count->mutex);
    ++count->running;
  }
  try {
    // Detached: the program ends without waiting for its workers.
    std::thread([count, routine = std::move(routine)]() mutable {
      t_ourWorker = true;
      routine();
      routine = nullptr;
      std::lock_guard<std::mutex> lock(count->mutex);
      --count->running;
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(count->mutex);
    --count->running;
    return false;
  }
  return true;
}

void QtToolkit::StartThread(Routine routine) { d_->StartWorker(std::move(routine)); }

void QtToolkit::ProcessEvents() {
  if (IsWindowThread()) {
    QCoreApplication::processEvents();
    return;
  }
  if (t_ourWorker) return;
  // A thread of Qt's own with an event loop of its own.
  if (QAbstractEventDispatcher::instance() != nullptr) QCoreApplication::processEvents();
}

bool QtToolkit::RunOnWindowThread(const Routine& fn) {
  if (IsWindowThread()) {
    if (d_->finished) return false;
    fn();
    return true;
  }
  return d_->Call([&] { fn(); }, /*exclusive=*/true);
}

bool QtToolkit::AwaitOffWindowThread(Routine work) {
  if (!IsWindowThread()) {
    work();
    return !d_->Ending();
  }
  auto keep = shared_from_this();
  return d_->Await(std::move(work));
}

bool QtToolkit::IsWindowThread() const { return d_->OnWindowThread(); }

}  // namespace kestrune
