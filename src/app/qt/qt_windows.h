// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

// The widgets a window definition is built into, and the simulated modality
// that keeps the look of blocked windows.

class QCloseEvent;
class QContextMenuEvent;
class QKeyEvent;
class QResizeEvent;
class QEvent;

namespace kestrune::qt_detail {

inline constexpr int kMinPlace = -32627, kMaxPlace = 32627;
inline constexpr int kMinSize = 0, kMaxSize = 32627;

// The top-level widget of one window. A close asked for by the user goes
// through the toolkit, which may refuse it while a modal window is open. The
// window's menu items are its actions: its right-click menu, in their order.
class FrameWidget : public QWidget {
 public:
  explicit FrameWidget(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }
  std::function<bool()> onUserClose;
  std::function<void()> onResize;
  bool closeOnEscape = false;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  std::uint64_t id_;
};

// Swallows user input aimed at windows that a modal window or message box
// blocks. Unlike disabling them, this leaves their look and their controls'
// Disabled state alone, and unlike Qt's application modality it leaves alone
// the message boxes that workers ask for.
//
// A user who clicks or switches to a blocked window is shown what blocks it:
// the window manager raised the blocked window over it, and a window that
// ignores every click with nothing in front would look dead.
class InputBlocker : public QObject {
 public:
  using QObject::QObject;

  void Block(std::uint64_t window);
  void Unblock(std::uint64_t window);
  // The window that blocks the others, newest last; it is brought forward.
  void PushFront(QWidget* front);
  void PopFront(QWidget* front);
  bool IsBlocked(std::uint64_t window) const { return counts_.count(window) != 0; }
  // Blocked, or held: input meant for the window is to be dropped. Shortcuts
  // reach their actions, which are no widgets, so they ask this themselves.
  bool Blocks(std::uint64_t window) const { return holds_.count(window) != 0 || IsBlocked(window); }

  // Holds user input off one window while the program waits for work off the
  // window thread on its behalf; the program's other windows stay live, and
  // the close box still works, so the user can always leave.
  void Hold(std::uint64_t window);
  void Release(std::uint64_t window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Watch();
  void Unwatch();
  void BringFrontForward();

  std::map<std::uint64_t, int> counts_;
  std::map<std::uint64_t, int> holds_;
  std::vector<QPointer<QWidget>> fronts_;
};

}  // namespace kestrune::qt_detail
