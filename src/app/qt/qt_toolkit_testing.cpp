// SPDX-License-Identifier: MIT
#include "app/qt/qt_toolkit_testing.h"

#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {

// Appended under the shared mutex, so answers queued from several threads are used first in, first
// out.
void QtToolkitTesting::SetNextMessageAnswer(MessageAnswer answer) {
  std::lock_guard<std::mutex> lock(toolkit_.d_->mutex);
  toolkit_.d_->answers.push_back(answer);
}

// A copy taken under the lock, so the caller can read it while further boxes are being recorded.
std::vector<ShownMessage> QtToolkitTesting::Messages() const {
  std::lock_guard<std::mutex> lock(toolkit_.d_->mutex);
  return toolkit_.d_->messages;
}

// Written under the same mutex that guards the other fields shared with workers, as are the three
// setters below.
void QtToolkitTesting::SetUrlOpener(std::function<void(const std::string& utf8Address)> opener) {
  std::lock_guard<std::mutex> lock(toolkit_.d_->mutex);
  toolkit_.d_->urlOpener = std::move(opener);
}

void QtToolkitTesting::SetLaunchVerdictWithin(std::chrono::milliseconds within) {
  std::lock_guard<std::mutex> lock(toolkit_.d_->mutex);
  toolkit_.d_->launchVerdictWithin = within;
}

void QtToolkitTesting::SetUrlLauncher(std::string program) {
  std::lock_guard<std::mutex> lock(toolkit_.d_->mutex);
  toolkit_.d_->urlLauncher = std::move(program);
}

void QtToolkitTesting::SetDownloadFolder(std::string folder) {
  std::lock_guard<std::mutex> lock(toolkit_.d_->mutex);
  toolkit_.d_->downloadFolder = std::move(folder);
}

// Goes straight to the toolkit's own lookup, without taking the lock here.
std::string QtToolkitTesting::DownloadFolder() const { return toolkit_.d_->DownloadFolder(); }

// On any other thread this does nothing; it is not handed to the window thread.
void QtToolkitTesting::FireEvent(std::string_view window, std::string_view control, Event event) {
  if (toolkit_.IsWindowThread()) toolkit_.d_->Fire(window, control, event);
}

QWidget* QtToolkitTesting::WindowWidget(std::string_view window) const {
  if (!toolkit_.IsWindowThread()) return nullptr;
  QtToolkit::Impl::Instance* inst = toolkit_.d_->FindInstance(window);
  return inst != nullptr ? inst->widget : nullptr;
}

// FindControl builds a deferred edit box first, so asking for its widget realises it.
QWidget* QtToolkitTesting::ControlWidget(std::string_view window, std::string_view control) const {
  if (!toolkit_.IsWindowThread()) return nullptr;
  QtToolkit::Impl::Control* c = toolkit_.d_->FindControl(window, control);
  return c != nullptr ? c->widget : nullptr;
}

// Call runs the lookup on the window thread and waits, which keeps the reference captures valid;
// if Call did not run, or the panel is out of range (panel 2 of a two-panel bar), the text stays
// empty.
Text QtToolkitTesting::StatusText(std::string_view window, std::string_view statusBar, int panel) {
  Text text;
  QtToolkit::Impl& d = *toolkit_.d_;
  d.Call([&] {
    QtToolkit::Impl::Control* c = d.FindControl(window, statusBar);
    if (c != nullptr && panel >= 0 && panel < static_cast<int>(c->panelTexts.size())) text = c->panelTexts[panel];
  });
  return text;
}

bool QtToolkitTesting::IsOpen(std::string_view window) {
  bool open = false;
  QtToolkit::Impl& d = *toolkit_.d_;
  // False both when the window is closed and when Call did not run.
  d.Call([&] { open = d.FindInstance(window) != nullptr; });
  return open;
}

BrowserState QtToolkitTesting::Browser(std::string_view window, std::string_view control) {
  BrowserState state;
  QtToolkit::Impl& d = *toolkit_.d_;
  d.Call([&] {
    // A default BrowserState when the control is absent.
    if (QtToolkit::Impl::Control* c = d.FindControl(window, control)) state = c->browser;
  });
  return state;
}

// Atomic counters, read without the mutex.
int QtToolkitTesting::CleanupRuns() const { return toolkit_.d_->cleanupRuns; }

int QtToolkitTesting::Raises() const { return toolkit_.d_->raises; }

bool QtToolkitTesting::Ending() const {
  std::lock_guard<std::mutex> lock(toolkit_.d_->mutex);
  return toolkit_.d_->ending;
}

int QtToolkitTesting::ExitCode() const { return toolkit_.d_->exitCode; }

int QtToolkitTesting::RunningThreads() const {
  // The thread count has a mutex of its own, separate from the toolkit's.
  std::lock_guard<std::mutex> lock(toolkit_.d_->threads->mutex);
  return toolkit_.d_->threads->running;
}

int QtToolkitTesting::RunningLaunchers() {
  int running = 0;
  QtToolkit::Impl& d = *toolkit_.d_;
  // Launchers belong to the window thread, so they are counted there; 0 if Call did not run.
  d.Call([&] { running = static_cast<int>(d.launchers.size()); });
  return running;
}

}  // namespace kestrune
