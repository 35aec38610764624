// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/toolkit.h"

// An in-memory toolkit for testing the parts without Qt. Windows and controls
// are records; the test thread plays the window thread and drives events
// (Click, Select, AdvanceTime). Work that a worker sends to the window thread
// runs under one window lock, so it never overlaps a handler the test drives.
//
// Message boxes are answered from a queue (QueueAnswer), Yes/Ok by default.
// A modal LoadWindow calls the modal script, which acts on the open window
// (clicks, time) and must leave it closed; a window still open afterwards is
// closed as if by the user.

namespace kestrune::test {

struct ShownMessage {
  Text text;
  MessageStyle style;
  Text title;
};

class MemoryToolkit : public Toolkit {
 public:
  MemoryToolkit();
  ~MemoryToolkit() override;

  // Toolkit
  void DefineWindow(const WindowDef& def) override;
  void SetHandler(std::string_view window, std::string_view control, Event event, Handler handler) override;
  void SetCleanup(Routine cleanup) override;
  Value GetProperty(std::string_view window, std::string_view control, Property property) override;
  void SetProperty(std::string_view window, std::string_view control, Property property, const Value& value) override;
  void LoadWindow(std::string_view window, bool modal) override;
  int RunMessageLoop() override;
  void DestroyWindow(std::string_view window) override;
  MessageAnswer ShowMessage(const Text& text, MessageStyle style, const Text& title) override;
  void SetStatusText(std::string_view window, std::string_view statusBar, int panel, const Text& text) override;
  void SetCaptionMarker(std::string_view window, std::string_view control, const Text& marker) override;
  void SetClipboardText(const Text& text) override;
  void OpenUrl(const Text& address, Routine failed = {}) override;
  void StartThread(Routine routine) override;
  void ProcessEvents() override;
  void ExitProgram(int code) override;
  bool RunOnWindowThread(const Routine& fn) override;
  // Runs work at once on the calling thread: the test drives time itself.
  bool AwaitOffWindowThread(Routine work) override;
  bool IsWindowThread() const override;
  void OpenFolder(const std::string& path, Routine failed = {}) override;
  void SetListRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows) override;
  bool RaiseWindow(std::string_view window) override;
  void Notify(const Text& title, const Text& body) override;
  void SetCloseHandler(std::string_view window, std::function<bool()> mayClose) override;
  void OpenFile(const std::string& path, Routine failed = {}) override;
  std::vector<std::string> SelectedListKeys(std::string_view window, std::string_view listView) override;
  std::optional<WindowGeometry> GetWindowGeometry(std::string_view window) override;
  void SetWindowGeometry(std::string_view window, const WindowGeometry& geometry) override;
  // The first frame counts as drawn once the first window is loaded.
  void AfterFirstFrame(Routine routine) override;
  // Served by ProcessEvents, which polls the watched descriptors.
  void WatchReadable(int fd, Routine readable) override;

  // Driving, from the test thread.
  void Click(std::string_view window, std::string_view control);  // only when enabled
  void Select(std::string_view window, std::string_view control, int index);
  // The user selects these rows of a list view together.
  void SelectRows(std::string_view window, std::string_view listView, const std::vector<int>& indexes);
  // The user closes the window (its close box): true when it closed.
  bool UserClose(std::string_view window);
  // Moves the clock on and fires every timer that falls due, in time order.
  void AdvanceTime(int ms);
  bool IsOpen(std::string_view window) const;
  std::function<void(std::string_view window)> modalScript;
  // From now on the desktop cannot open web addresses: OpenUrl runs its
  // `failed` routine (at once, on the calling thread) instead of opening.
  void FailOpenUrl(bool fail);

  // Waits until every thread started through StartThread (and the threads they
  // started) has ended; false on timeout.
  bool WaitForThreads(int timeoutMs = 30000);

  // Observations.
  void QueueAnswer(MessageAnswer answer);
  std::vector<ShownMessage> Messages() const;
  std::vector<Text> OpenedUrls() const;
  std::vector<std::string> OpenedFolders() const;
  std::vector<std::string> OpenedFiles() const;
  std::vector<ListRow> Rows(std::string_view window, std::string_view listView) const;
  // Title and body of every notification, in order.
  std::vector<std::pair<Text, Text>> Notifications() const;
  int Raises() const;
  Text Clipboard() const;
  Text StatusText(std::string_view window, std::string_view statusBar, int panel) const;
  // What a label shows: its caption and the marker after it.
  Text ShownCaption(std::string_view window, std::string_view label) const;
  int CleanupRuns() const;
  int ExitCode() const;  // -1 while running
  bool Ending() const;
  int ProcessEventsCalls() const;

 private:
  struct Control {
    ControlDef def;
    Text text;
    Text marker;  // label: drawn after the text
    int left = 0, top = 0, width = 0, height = 0;
    int visible = 1, disabled = 0;
    int timerPeriod = 0;
    long long timerDue = 0;
    int selection = -1;
    Text address;
    std::vector<Text> panels;
    std::vector<ListRow> rows;
    std::vector<std::string> selectedKeys;  // list view, in row order
  };
  struct Window {
    std::map<std::string, Control, std::less<>> controls;
    bool open = false;
    WindowGeometry geometry;
  };

  Control* FindControl(std::string_view window, std::string_view control);
  const Control* FindControl(std::string_view window, std::string_view control) const;
  Handler FindHandler(std::string_view window, std::string_view control, Event event) const;
  void RunCleanupOnce(int code);

  mutable std::mutex mutex_;             // guards the records below
  mutable std::recursive_mutex window_;  // the "window thread"
  std::thread::id windowThread_;
  std::map<std::string, WindowDef, std::less<>> defs_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, std::function<bool()>, std::less<>> closeHandlers_;
  Routine cleanup_;
  std::deque<MessageAnswer> answers_;
  std::vector<ShownMessage> messages_;
  std::vector<Text> opened_;
  std::vector<std::string> openedFolders_;
  std::vector<std::string> openedFiles_;
  std::vector<std::pair<Text, Text>> notifications_;
  int raises_ = 0;
  Text clipboard_;
  long long now_ = 0;
  int cleanupRuns_ = 0;
  int exitCode_ = -1;
  bool ending_ = false;
  int processEventsCalls_ = 0;
  bool frameDrawn_ = false;
  std::vector<Routine> afterFirstFrame_;
  std::vector<std::pair<int, Routine>> watched_;
  bool openUrlFails_ = false;
  int runningThreads_ = 0;
  std::condition_variable threadsDone_;
  // Joined at the end once all have finished, so that what a worker's exit
  // does (the thread-local clean-up of the libraries it used) comes before
  // the process's own end; left running when a test ends with one in flight.
  std::vector<std::thread> threads_;
};

}  // namespace kestrune::test
