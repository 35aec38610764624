// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string_view>

#include "app/toolkit.h"
#include "text/text.h"

// The toolkit over Qt 6 Widgets. This header includes no Qt, so start-up and
// main() can create the toolkit without seeing Qt.
//
// Threads. The window thread is the thread of the QApplication. Widgets are
// touched there only. A worker's request travels through a queue of our own
// (a mutex and an eventfd watched by the window thread): workers never call
// into Qt, and the window thread never waits for a worker. A worker waiting
// for its request is always answered: by the window thread running it, or by
// the end of the program cancelling it. Once the end has begun (ExitProgram,
// the last window closed), requests from workers return empty values at once
// and StartThread starts nothing.
//
// Windows. LoadWindow builds a fresh window from its WindowDef. The outer size
// of a definition includes a frame of kFrameWidth x kFrameHeight pixels (the
// classic frame the layouts were drawn around); the client area gets the
// rest, whether or not a window manager draws a frame, so every control of a
// definition lands where its Left and Top say. Controls placed outside the
// client area exist and keep their properties, but are clipped away.
//
// Modal windows and message boxes shown on the window thread block input to
// the program's other windows (their controls keep their Disabled state);
// boxes asked for by workers stay usable, so a worker's question can be
// answered while a modal window is open, and the main window stays usable
// while a worker's question waits. Timers keep ticking throughout.
//
// The end. ExitProgram, or closing the last window while RunMessageLoop runs,
// begins it (a window's close handler, asked first when the user closes it,
// may keep it open or call ExitProgram itself): workers' requests are cancelled, open message boxes answer
// Closed, modal waits and the message loop return. The clean-up then runs
// once, on the window thread, once the loop has unwound (at once when no loop
// runs), the windows go, and RunMessageLoop returns the exit code. Handlers
// are dropped with the windows, so the context they hold is released.
//
// Events. Created, Clicked (button clicked, menu item chosen or its shortcut
// typed), Tick, Selected. Selected is raised only when the user picks a combo
// box item or a list view row (mouse, arrow keys); writing CurrentSelection or
// SetListRows raises nothing, since handlers read the choice of the user.
//
// Menu items are the entries of their window's right-click menu, in the order
// of the definition; a shortcut works wherever the focus is in the window.
// Those of a list view (menuOf) make its row menu instead, and their shortcuts
// work while the list has the focus; a right click on a row not selected
// selects it alone first. Key-only items are in no menu.
//
// Places. A resizable window's controls follow its size as their anchors
// say. A window defined beside another opens next to it, never over it where
// the screen has room; a geometry set in its created handler wins.
// Both are held off, like any input, while the window is blocked.
//
// OpenFolder hands the desktop's open action (xdg-open) the folder's absolute
// file: address, as OpenUrl does a web address; an empty path opens nothing.
//
// Notify sends org.freedesktop.Notifications.Notify on the session bus from
// the window thread and never waits for the answer; the first notification
// connects to the bus there.
//
// Texts are code-page-936 at this interface; they become Unicode only at the
// widgets. Captions and edit box texts read back exactly what was written
// (the widgets show a Unicode copy), also texts with "\r\n".
//
// Web browser controls show nothing. Writing Address loads an http or https
// address on a worker, as a browser would in the background: a page is held;
// an answer that is a file to download (Content-Disposition "attachment" or a
// content type that a browser does not display) is offered to the user with a
// Yes/No message, and saved into the download folder on Yes; one that did not
// arrive whole is neither offered nor saved.

namespace kestrune {

class QtToolkit final : public Toolkit, public std::enable_shared_from_this<QtToolkit> {
 public:
  static constexpr int kFrameWidth = 5;
  static constexpr int kFrameHeight = 29;

  // For the program: creates the QApplication (the program takes no
  // arguments) and owns it. Call on the thread that is to be the window
  // thread, once per process.
  static std::shared_ptr<QtToolkit> CreateWithApplication();
  // Over a QApplication that already exists on the calling thread (tests
  // create one per process and a toolkit per test).
  static std::shared_ptr<QtToolkit> Create();

  ~QtToolkit() override;
  QtToolkit(const QtToolkit&) = delete;
  QtToolkit& operator=(const QtToolkit&) = delete;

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
  void OpenFolder(const std::string& path, Routine failed = {}) override;
  void SetListRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows) override;
  bool RaiseWindow(std::string_view window) override;
  void SetCloseHandler(std::string_view window, std::function<bool()> mayClose) override;
  void OpenFile(const std::string& path, Routine failed = {}) override;
  std::vector<std::string> SelectedListKeys(std::string_view window, std::string_view listView) override;
  std::optional<WindowGeometry> GetWindowGeometry(std::string_view window) override;
  void SetWindowGeometry(std::string_view window, const WindowGeometry& geometry) override;
  void Notify(const Text& title, const Text& body) override;
  void AfterFirstFrame(Routine routine) override;
  void WatchReadable(int fd, Routine readable) override;
  void StartThread(Routine routine) override;
  void ProcessEvents() override;
  void ExitProgram(int code) override;
  bool RunOnWindowThread(const Routine& fn) override;
  bool AwaitOffWindowThread(Routine work) override;
  bool IsWindowThread() const override;

 private:
  // Tests reach the seams and probes through qt_toolkit_testing.h.
  friend class QtToolkitTesting;
  struct Impl;
  QtToolkit();
  std::unique_ptr<Impl> d_;
};

}  // namespace kestrune
