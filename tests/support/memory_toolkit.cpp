// SPDX-License-Identifier: MIT
#include "support/memory_toolkit.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "text/text.h"
#include "web/url.h"

namespace kestrune::test {

namespace {

// Joins the three parts with the '\x1f' separator, so ("main", "ok", Clicked) and ("mai", "nok",
// Clicked) give different keys as long as no name contains that character. An empty control name
// keys a window-level event such as Created.
std::string Key(std::string_view window, std::string_view control, Event event) {
  return std::string(window) + '\x1f' + std::string(control) + '\x1f' + std::to_string(static_cast<int>(event));
}

// Keeps v within [lo, hi], which assumes lo <= hi. For example, Clamp(40000, 0, 32627) gives 32627
// and Clamp(-5, 0, 32627) gives 0.
int Clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// The constructing thread becomes the window thread that IsWindowThread checks against, so the
// test thread must create the toolkit.
MemoryToolkit::MemoryToolkit() : windowThread_(std::this_thread::get_id()) {}

// Waits up to the default 30 seconds for workers. The threads are swapped out under the lock and
// then joined without it, because each worker takes mutex_ as it ends. A join while holding mutex_
// would never return.
MemoryToolkit::~MemoryToolkit() {
  const bool finished = WaitForThreads();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  // The last owner may be a worker's own routine, ending on that worker.
  for (std::thread& thread : threads) {
    // Joining the thread that runs this destructor would fail, and joining a worker that is still
    // running could hang the test, so those threads are detached instead.
    if (finished && thread.get_id() != std::this_thread::get_id())
      thread.join();
    else
      thread.detach();
  }
}

void MemoryToolkit::DefineWindow(const WindowDef& def) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Redefining a name replaces its definition. A window that is already loaded keeps its controls
  // until it is loaded again.
  defs_[def.name] = def;
}

void MemoryToolkit::SetHandler(std::string_view window, std::string_view control, Event event, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[Key(window, control, event)] = std::move(handler);
}

void MemoryToolkit::SetCleanup(Routine cleanup) {
  std::lock_guard<std::mutex> lock(mutex_);
  cleanup_ = std::move(cleanup);
}

// The caller must hold mutex_. A closed window hides its controls, so it answers null just as an
// unknown window does.
MemoryToolkit::Control* MemoryToolkit::FindControl(std::string_view window, std::string_view control) {
  auto w = windows_.find(window);
  if (w == windows_.end() || !w->second.open) return nullptr;
  auto c = w->second.controls.find(control);
  return c == w->second.controls.end() ? nullptr : &c->second;
}

const MemoryToolkit::Control* MemoryToolkit::FindControl(std::string_view window, std::string_view control) const {
  return const_cast<MemoryToolkit*>(this)->FindControl(window, control);
}

// Returns a copy so the caller can run the handler after releasing mutex_. Handlers call back into
// the toolkit, and mutex_ is not recursive.
Toolkit::Handler MemoryToolkit::FindHandler(std::string_view window, std::string_view control, Event event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = handlers_.find(Key(window, control, event));
  return h == handlers_.end() ? Handler() : h->second;
}

Value MemoryToolkit::GetProperty(std::string_view window, std::string_view control, Property property) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Control* c = FindControl(window, control);
  // For an unknown or hidden control, the text-like properties read as empty Text and all others
  // read as 0.
  if (!c)
    return property == Property::Caption || property == Property::Text || property == Property::Address ? Value(Text())
                                                                                                        : Value(0);
  switch (property) {
    case Property::Caption:
    case Property::Text: return c->text;
    case Property::Address: return c->address;
    case Property::Left: return c->left;
    case Property::Top: return c->top;
    case Property::Width: return c->width;
    case Property::Height: return c->height;
    case Property::Visible: return c->visible;
    case Property::Disabled: return c->disabled;
    case Property::TimerPeriod: return c->timerPeriod;
    case Property::CurrentSelection:
      // For a list view, the selection is the row index of the first selected key. With rows a, b,
      // c and selected key c this gives 2; with no selection, or a key no longer in the rows, it
      // gives -1.
      if (c->def.kind != ControlKind::ListView) return c->selection;
      for (std::size_t i = 0; i < c->rows.size(); ++i)
        if (!c->selectedKeys.empty() && c->rows[i].key == c->selectedKeys.front()) return static_cast<int>(i);
      return -1;
  }
  return 0;
}

void MemoryToolkit::SetProperty(std::string_view window, std::string_view control, Property property,
                                const Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = FindControl(window, control);
  // Once RunCleanupOnce has begun the ending, writes are dropped, so the records keep the state
  // they had at exit.
  if (!c || ending_) return;
  switch (property) {
    case Property::Caption:
    case Property::Text: {
      Text text = ValueAsText(value);
      // New text clears a label's marker, while setting the same text again keeps it.
      if (text != c->text) c->marker.clear();
      c->text = std::move(text);
      break;
    }
    case Property::Address: c->address = ValueAsText(value); break;
    // Positions are clamped to ±32627 and sizes to 0..32627, so a width of -10 is stored as 0.
    case Property::Left: c->left = Clamp(ValueAsInt(value), -32627, 32627); break;
    case Property::Top: c->top = Clamp(ValueAsInt(value), -32627, 32627); break;
    case Property::Width: c->width = Clamp(ValueAsInt(value), 0, 32627); break;
    case Property::Height: c->height = Clamp(ValueAsInt(value), 0, 32627); break;
    case Property::Visible: c->visible = ValueAsInt(value) != 0; break;
    case Property::Disabled: c->disabled = ValueAsInt(value) != 0; break;
    case Property::TimerPeriod: {
      int period = ValueAsInt(value);
      // A period of zero or less stops the timer. A new positive period counts from the current
      // clock, while repeating the same period leaves the due time alone. With period 100 set at
      // clock 50 the tick is due at 150, and setting 100 again at 120 keeps it at 150.
      if (period <= 0) {
        c->timerPeriod = 0;
      } else if (period != c->timerPeriod) {
        c->timerPeriod = period;
        c->timerDue = now_ + period;
      }
      break;
    }
    case Property::CurrentSelection: {
      int i = ValueAsInt(value);
      // An index outside the rows (list view) or the items (other kinds) becomes -1. A list view
      // also stores that row's key, so the selection follows the row when SetListRows replaces the
      // rows.
      const std::size_t count = c->def.kind == ControlKind::ListView ? c->rows.size() : c->def.items.size();
      c->selection = (i >= 0 && static_cast<std::size_t>(i) < count) ? i : -1;
      c->selectedKeys.clear();
      if (c->def.kind == ControlKind::ListView && c->selection >= 0)
        c->selectedKeys.push_back(c->rows[static_cast<std::size_t>(c->selection)].key);
      break;
    }
  }
}

void MemoryToolkit::LoadWindow(std::string_view window, bool modal) {
  // The window lock is held through the Created handler and the modal script, so work sent by a
  // worker through RunOnWindowThread cannot run in between. The lock is recursive, so those
  // handlers may click, select or advance time themselves.
  std::unique_lock<std::recursive_mutex> ui(window_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto d = defs_.find(window);
    // An unknown window, or a load during the ending, creates nothing and runs no handler.
    if (d == defs_.end() || ending_) return;
    Window w;
    for (const ControlDef& def : d->second.controls) {
      Control c;
      c.def = def;
      c.text = def.caption;
      c.left = def.left;
      c.top = def.top;
      c.width = def.width;
      c.height = def.height;
      // Only a combo box starts with its defined selection; every other kind starts with none.
      c.selection = def.kind == ControlKind::ComboBox ? def.selected : -1;
      for (const StatusPanel& p : def.panels) c.panels.push_back(p.text);
      // A timer with a positive period starts counting from the current clock, not from zero.
      if (def.kind == ControlKind::Timer && def.timerPeriod > 0) {
        c.timerPeriod = def.timerPeriod;
        c.timerDue = now_ + def.timerPeriod;
      }
      w.controls.emplace(def.name, std::move(c));
    }
    w.open = true;
    w.geometry = {d->second.left, d->second.top, d->second.width, d->second.height};
    // Loading again replaces the whole record, discarding the state of the earlier controls.
    windows_[std::string(window)] = std::move(w);
  }
  // The handler runs after mutex_ is released, so it can set properties on the new controls.
  if (Handler created = FindHandler(window, "", Event::Created)) created();
  std::vector<Routine> drawn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first load of any window, modal or not, counts as the first frame. The queued routines
    // run once, outside mutex_.
    if (!frameDrawn_ && !ending_) {
      frameDrawn_ = true;
      drawn.swap(afterFirstFrame_);
    }
  }
  for (Routine& routine : drawn) routine();
  if (!modal) return;
  if (modalScript) modalScript(window);
  // After the script returns, the window is marked closed directly; its close handler is not
  // consulted.
  std::lock_guard<std::mutex> lock(mutex_);
  auto w = windows_.find(window);
  if (w != windows_.end()) w->second.open = false;
}

// There is no loop to run, so this returns the stored code, which is -1 unless ExitProgram has
// already run.
int MemoryToolkit::RunMessageLoop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exitCode_;
}

void MemoryToolkit::DestroyWindow(std::string_view window) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto w = windows_.find(window);
  // The record is kept but hidden from FindControl and IsOpen; a later LoadWindow rebuilds it.
  if (w != windows_.end()) w->second.open = false;
}

bool MemoryToolkit::IsOpen(std::string_view window) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto w = windows_.find(window);
  return w != windows_.end() && w->second.open;
}

MessageAnswer MemoryToolkit::ShowMessage(const Text& text, MessageStyle style, const Text& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  // During the ending nothing is recorded and Closed is returned.
  if (ending_) return MessageAnswer::Closed;
  messages_.push_back({text, style, title});
  // Without a queued answer, InformationOk gets Ok and every other style gets Yes. A queued answer
  // is used for any style.
  MessageAnswer answer = style == MessageStyle::InformationOk ? MessageAnswer::Ok : MessageAnswer::Yes;
  if (!answers_.empty()) {
    answer = answers_.front();
    answers_.pop_front();
  }
  return answer;
}

void MemoryToolkit::SetStatusText(std::string_view window, std::string_view statusBar, int panel, const Text& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = FindControl(window, statusBar);
  // The panel count is fixed at load from the definition, so an out-of-range panel is ignored.
  if (!c || ending_ || panel < 0 || panel >= static_cast<int>(c->panels.size())) return;
  c->panels[static_cast<std::size_t>(panel)] = text;
}

void MemoryToolkit::SetCaptionMarker(std::string_view window, std::string_view control, const Text& marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = FindControl(window, control);
  if (!c || ending_) return;
  // Only the two label kinds keep a marker; on other controls the call has no effect.
  if (c->def.kind == ControlKind::Label || c->def.kind == ControlKind::TransparentLabel) c->marker = marker;
}

Text MemoryToolkit::ShownCaption(std::string_view window, std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Control* c = FindControl(window, label);
  return c ? c->text + c->marker : Text();
}

Text MemoryToolkit::StatusText(std::string_view window, std::string_view statusBar, int panel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Control* c = FindControl(window, statusBar);
  if (!c || panel < 0 || panel >= static_cast<int>(c->panels.size())) return {};
  return c->panels[static_cast<std::size_t>(panel)];
}

void MemoryToolkit::SetClipboardText(const Text& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  clipboard_ = text;
}

void MemoryToolkit::OpenUrl(const Text& address, Routine failed) {
  bool fails = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An address that IsWebAddress rejects is dropped silently: it is neither recorded nor
    // reported through failed.
    if (!IsWebAddress(address)) return;
    fails = openUrlFails_;
    if (!fails) opened_.push_back(address);
  }
  // The failure routine runs after the lock is released, so it may call back into the toolkit.
  if (fails && failed) failed();
}

void MemoryToolkit::OpenFolder(const std::string& path, Routine failed) {
  bool fails = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The one switch set by FailOpenUrl also makes folder and file opening fail.
    fails = openUrlFails_;
    if (!fails) openedFolders_.push_back(path);
  }
  if (fails && failed) failed();
}

void MemoryToolkit::SetListRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  Control* c = FindControl(window, listView);
  if (c == nullptr || c->def.kind != ControlKind::ListView) return;
  // Selection is kept by key. Previously selected keys that are still present stay selected, in
  // the new row order. With b selected and new rows c, b, the selection stays {b}; if b is absent,
  // nothing stays selected.
  const std::vector<std::string> selected = c->selectedKeys;
  c->rows = rows;
  c->selectedKeys.clear();
  for (const ListRow& row : rows)
    if (std::find(selected.begin(), selected.end(), row.key) != selected.end()) c->selectedKeys.push_back(row.key);
}

std::vector<std::string> MemoryToolkit::SelectedListKeys(std::string_view window, std::string_view listView) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Control* c = FindControl(window, listView);
  return c != nullptr ? c->selectedKeys : std::vector<std::string>();
}

void MemoryToolkit::SelectRows(std::string_view window, std::string_view listView, const std::vector<int>& indexes) {
  std::unique_lock<std::recursive_mutex> ui(window_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Control* c = FindControl(window, listView);
    if (c == nullptr || ending_) return;
    c->selectedKeys.clear();
    // Indexes beyond the rows are ignored, and keys are stored in row order regardless of the
    // order of indexes.
    for (std::size_t i = 0; i < c->rows.size(); ++i)
      if (std::find(indexes.begin(), indexes.end(), static_cast<int>(i)) != indexes.end())
        c->selectedKeys.push_back(c->rows[i].key);
  }
  // The Selected handler runs even when the selection did not change. It runs under the window
  // lock but outside mutex_.
  if (Handler h = FindHandler(window, listView, Event::Selected)) h();
}

std::optional<WindowGeometry> MemoryToolkit::GetWindowGeometry(std::string_view window) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto w = windows_.find(window);
  if (w == windows_.end() || !w->second.open) return std::nullopt;
  return w->second.geometry;
}

void MemoryToolkit::SetWindowGeometry(std::string_view window, const WindowGeometry& geometry) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto w = windows_.find(window);
  if (w == windows_.end() || !w->second.open) return;
  // Only the size is held to the definition's minimum: a width of 100 with a minWidth of 300
  // becomes 300. Position is taken as given.
  const WindowDef& def = defs_.find(window)->second;
  w->second.geometry = geometry;
  w->second.geometry.width = std::max(geometry.width, def.minWidth);
  w->second.geometry.height = std::max(geometry.height, def.minHeight);
}

void MemoryToolkit::SetCloseHandler(std::string_view window, std::function<bool()> mayClose) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeHandlers_[std::string(window)] = std::move(mayClose);
}

bool MemoryToolkit::UserClose(std::string_view window) {
  std::unique_lock<std::recursive_mutex> ui(window_);
  std::function<bool()> mayClose;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto w = windows_.find(window);
    // An unknown window, a closed window or the ending gives false without asking the handler.
    if (w == windows_.end() || !w->second.open || ending_) return false;
    auto h = closeHandlers_.find(window);
    if (h != closeHandlers_.end()) mayClose = h->second;
  }
  // The handler runs without mutex_, so it may show messages or change the records. That is why
  // the window is looked up again afterwards.
  if (mayClose && !mayClose()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto w = windows_.find(window);
  if (w != windows_.end()) w->second.open = false;
  return true;
}

void MemoryToolkit::OpenFile(const std::string& path, Routine failed) {
  bool fails = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fails = openUrlFails_;
    if (!fails) openedFiles_.push_back(path);
  }
  if (fails && failed) failed();
}

std::vector<std::string> MemoryToolkit::OpenedFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openedFiles_;
}

bool MemoryToolkit::RaiseWindow(std::string_view window) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto w = windows_.find(window);
  // Only raises of an open window are counted.
  if (w == windows_.end() || !w->second.open) return false;
  ++raises_;
  return true;
}

void MemoryToolkit::Notify(const Text& title, const Text& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifications_.emplace_back(title, body);
}

std::vector<std::string> MemoryToolkit::OpenedFolders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openedFolders_;
}

std::vector<ListRow> MemoryToolkit::Rows(std::string_view window, std::string_view listView) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Control* c = FindControl(window, listView);
  return c ? c->rows : std::vector<ListRow>();
}

std::vector<std::pair<Text, Text>> MemoryToolkit::Notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_;
}

int MemoryToolkit::Raises() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raises_;
}

void MemoryToolkit::FailOpenUrl(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  openUrlFails_ = fail;
}

void MemoryToolkit::StartThread(Routine routine) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter rises before the thread exists, so WaitForThreads cannot see zero between the
    // start and the routine. A worker that starts another raises the count before its own
    // decrement, so nested threads are waited for too.
    ++runningThreads_;
  }
  std::thread thread([this, routine = std::move(routine)] {
    routine();
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the last thread to finish wakes the waiters.
    if (--runningThreads_ == 0) threadsDone_.notify_all();
  });
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.push_back(std::move(thread));
}

bool MemoryToolkit::WaitForThreads(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns true at once when nothing is running.
  return threadsDone_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return runningThreads_ == 0; });
}

void MemoryToolkit::ProcessEvents() {
  std::vector<std::pair<int, Routine>> watched;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++processEventsCalls_;
    // A snapshot is taken so readable routines can call WatchReadable without deadlocking on
    // mutex_.
    watched = watched_;
  }
  for (auto& [fd, readable] : watched) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes the poll a check that never blocks. Each ready descriptor's routine
    // runs under the window lock.
    if (::poll(&p, 1, 0) > 0) {
      std::unique_lock<std::recursive_mutex> ui(window_);
      readable();
    }
  }
}

void MemoryToolkit::AfterFirstFrame(Routine routine) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // During the ending the routine is dropped; before the first frame it is queued for
    // LoadWindow.
    if (ending_) return;
    if (!frameDrawn_) {
      afterFirstFrame_.push_back(std::move(routine));
      return;
    }
  }
  // Once the frame is drawn, the routine runs at once on the calling thread under the window lock.
  std::unique_lock<std::recursive_mutex> ui(window_);
  routine();
}

void MemoryToolkit::WatchReadable(int fd, Routine readable) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.emplace_back(fd, std::move(readable));
}

void MemoryToolkit::RunCleanupOnce(int code) {
  Routine cleanup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call acts, so CleanupRuns stays at 1 and the first exit code is the one kept.
    // It also closes every window.
    if (ending_) return;
    ending_ = true;
    exitCode_ = code;
    ++cleanupRuns_;
    cleanup = cleanup_;
    for (auto& [name, w] : windows_) w.open = false;
  }
  // Cleanup runs outside mutex_ so it can use the toolkit, whose writes are by then ignored.
  if (cleanup) cleanup();
}

void MemoryToolkit::ExitProgram(int code) {
  std::unique_lock<std::recursive_mutex> ui(window_);
  RunCleanupOnce(code);
}

bool MemoryToolkit::AwaitOffWindowThread(Routine work) {
  work();
  std::lock_guard<std::mutex> lock(mutex_);
  // False when the program began ending while the work ran.
  return !ending_;
}

bool MemoryToolkit::RunOnWindowThread(const Routine& fn) {
  // Holding the window lock keeps fn from overlapping a handler the test drives. The lock is
  // recursive, so a call from inside such a handler does not deadlock. During the ending fn is not
  // run.
  std::unique_lock<std::recursive_mutex> ui(window_);
  if (Ending()) return false;
  fn();
  return true;
}

bool MemoryToolkit::IsWindowThread() const { return std::this_thread::get_id() == windowThread_; }

void MemoryToolkit::Click(std::string_view window, std::string_view control) {
  std::unique_lock<std::recursive_mutex> ui(window_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Control* c = FindControl(window, control);
    // A missing, hidden or disabled control, or the ending, runs no handler.
    if (!c || c->disabled || ending_) return;
  }
  if (Handler h = FindHandler(window, control, Event::Clicked)) h();
}

void MemoryToolkit::Select(std::string_view window, std::string_view control, int index) {
  std::unique_lock<std::recursive_mutex> ui(window_);
  // This goes through SetProperty, so an out-of-range index becomes -1 and the handler still runs.
  SetProperty(window, control, Property::CurrentSelection, index);
  if (Ending()) return;
  if (Handler h = FindHandler(window, control, Event::Selected)) h();
}

void MemoryToolkit::AdvanceTime(int ms) {
  std::unique_lock<std::recursive_mutex> ui(window_);
  long long end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = now_ + ms;
  }
  // Each round picks the earliest due timer among the open windows afresh, since a handler may
  // change timers. Ties go to the first in window-name, then control-name order.
  for (;;) {
    std::string window, timer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      long long due = LLONG_MAX;
      for (auto& [wname, w] : windows_) {
        if (!w.open) continue;
        for (auto& [cname, c] : w.controls) {
          if (c.def.kind == ControlKind::Timer && c.timerPeriod > 0 && c.timerDue < due) {
            due = c.timerDue;
            window = wname;
            timer = cname;
          }
        }
      }
      // A timer due exactly at the end still fires. The clock then stops at the end even when no
      // timer was due. With periods 100 (A) and 250 (B), AdvanceTime(300) from 0 fires A at 100, A
      // at 200, B at 250 and A at 300.
      if (due > end || ending_) {
        now_ = end;
        return;
      }
      now_ = due;
      Control& c = windows_[window].controls.find(timer)->second;
      // The next due time is set before the handler runs, so a handler that sets the same period
      // leaves it in place.
      c.timerDue = due + c.timerPeriod;
    }
    // The handler runs outside mutex_ but under the window lock held for the whole advance.
    if (Handler h = FindHandler(window, timer, Event::Tick)) h();
  }
}

void MemoryToolkit::QueueAnswer(MessageAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // ShowMessage consumes the queued answers in the order they were queued.
  answers_.push_back(answer);
}

std::vector<ShownMessage> MemoryToolkit::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<Text> MemoryToolkit::OpenedUrls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

Text MemoryToolkit::Clipboard() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clipboard_;
}

int MemoryToolkit::CleanupRuns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cleanupRuns_;
}

int MemoryToolkit::ExitCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exitCode_;
}

bool MemoryToolkit::Ending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ending_;
}

int MemoryToolkit::ProcessEventsCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processEventsCalls_;
}

}  // namespace kestrune::test
