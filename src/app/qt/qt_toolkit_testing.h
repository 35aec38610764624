// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/qt/qt_browser.h"
#include "app/qt/qt_message_boxes.h"
#include "app/qt/qt_toolkit.h"

class QWidget;

// The seams and probes of a QtToolkit, for tests only: the program never
// includes this. Testing(toolkit).Messages() and so on; any thread unless
// noted.

namespace kestrune {

class QtToolkitTesting {
 public:
  explicit QtToolkitTesting(QtToolkit& toolkit) : toolkit_(toolkit) {}

  // Answers the next message box without showing it; answers queue up.
  void SetNextMessageAnswer(MessageAnswer answer);
  // Every message asked for, answered by a seam or shown, in order.
  std::vector<ShownMessage> Messages() const;
  // Replaces the system's open action (the default browser, the file manager)
  // for OpenUrl and OpenFolder, which hands it a file: address; such a
  // stand-in never fails.
  void SetUrlOpener(std::function<void(const std::string& utf8Address)> opener);
  // The desktop's launcher that OpenUrl and OpenFolder run with the address ("xdg-open").
  void SetUrlLauncher(std::string program);
  // How long after its start a launcher's failure is still reported (10 s).
  void SetLaunchVerdictWithin(std::chrono::milliseconds within);
  // Where web browser controls save downloads; default: the user's download folder.
  void SetDownloadFolder(std::string folder);
  std::string DownloadFolder() const;

  // Window thread only: runs the handler of an event as the toolkit would.
  void FireEvent(std::string_view window, std::string_view control, Event event);
  // Window thread only: the widgets, found by name; nullptr when absent.
  QWidget* WindowWidget(std::string_view window) const;
  QWidget* ControlWidget(std::string_view window, std::string_view control) const;
  Text StatusText(std::string_view window, std::string_view statusBar, int panel);
  bool IsOpen(std::string_view window);
  BrowserState Browser(std::string_view window, std::string_view control);

  int CleanupRuns() const;
  // Windows brought to the front by RaiseWindow so far.
  int Raises() const;
  bool Ending() const;
  int ExitCode() const;  // -1 until the end has begun
  int RunningThreads() const;
  // The desktop launchers (OpenUrl, OpenFolder) not yet ended.
  int RunningLaunchers();

 private:
  QtToolkit& toolkit_;
};

inline QtToolkitTesting Testing(QtToolkit& toolkit) { return QtToolkitTesting(toolkit); }
inline QtToolkitTesting Testing(const std::shared_ptr<QtToolkit>& toolkit) { return QtToolkitTesting(*toolkit); }

}  // namespace kestrune
