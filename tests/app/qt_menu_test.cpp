// SPDX-License-Identifier: MIT
// The Qt toolkit's menu items: the window's right-click menu and the items'
// shortcuts, held off while the window's input is.
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

#include "app/qt/qt_toolkit_testing.h"
#include "qt_toolkit_test_support.h"

namespace kestrune {
namespace {

using namespace qt_toolkit_test_support;

// The window's name and its control names; handlers and lookups use these exact strings.
constexpr const char kMenuWindow[] = "MenuWindow";
constexpr const char kListItem[] = "下载列表菜单";
constexpr const char kAboutItem[] = "关于菜单";
constexpr const char kHiddenItem[] = "隐藏菜单";
constexpr const char kMenuButton[] = "按钮";
constexpr const char kMenuEdit[] = "编辑框";

// Menu items are controls with no geometry. The edit box sits between two of them, so the menu
// must skip the controls that are not menu items while keeping the definition order.
WindowDef MenuWindow() {
  WindowDef w;
  w.name = kMenuWindow;
  w.width = 300 + QtToolkit::kFrameWidth;
  w.height = 200 + QtToolkit::kFrameHeight;
  w.controls.push_back(MakeControl(kMenuButton, ControlKind::Button, 10, 10, 80, 24, Ansi("按钮")));
  ControlDef list = MakeControl(kListItem, ControlKind::MenuItem, 0, 0, 0, 0, Ansi("下载列表"));
  // The text "Ctrl+J" must become the key sequence Ctrl+J on the item's action, as the right-click
  // test checks.
  list.shortcut = "Ctrl+J";
  w.controls.push_back(list);
  w.controls.push_back(MakeControl(kMenuEdit, ControlKind::EditBox, 10, 50, 200, 60));
  w.controls.push_back(MakeControl(kAboutItem, ControlKind::MenuItem, 0, 0, 0, 0, Ansi("关于")));
  w.controls.push_back(MakeControl(kHiddenItem, ControlKind::MenuItem, 0, 0, 0, 0, Ansi("隐藏")));
  return w;
}

class MenuTest : public QtToolkitTest {
 protected:
  void SetUp() override {
    QtToolkitTest::SetUp();
    tk->DefineWindow(MenuWindow());
    // item is captured by value, so each handler records its own item's name.
    for (const char* item : {kListItem, kAboutItem, kHiddenItem})
      tk->SetHandler(kMenuWindow, item, Event::Clicked, [this, item] { chosen.push_back(item); });
    tk->LoadWindow(kMenuWindow, false);
    window = Testing(tk).WindowWidget(kMenuWindow);
    // The shortcut and right-click tests need the window to be active, so SetUp waits until it is.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }

  void TearDown() override {
    // Closes any menu a test left open, so the next test starts with no popup.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    QtToolkitTest::TearDown();
  }

  // Right-clicks the window where no control is; the menu that opens, if any.
  QMenu* RightClick() {
    // The point (250,150) lies inside the 300 by 200 client area, right of the edit box, which
    // ends at x 210, and below the button.
    const QPoint place(250, 150);
    QContextMenuEvent event(QContextMenuEvent::Mouse, place, window->mapToGlobal(place));
    QApplication::sendEvent(window, &event);
    // The event is sent synchronously; the result is null when no menu opened.
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
  }

  void PressCtrlJ(QWidget* target) { QTest::keyClick(target, Qt::Key_J, Qt::ControlModifier); }

  QWidget* window = nullptr;
  std::vector<std::string> chosen;
};

TEST_F(MenuTest, RightClickMenuListsTheItemsInOrderAndChoosingOneClicksIt) {
  // Hiding and renaming are done before the menu opens, so the menu must reflect both.
  tk->SetProperty(kMenuWindow, kHiddenItem, Property::Visible, 0);
  tk->SetProperty(kMenuWindow, kAboutItem, Property::Caption, Ansi("关于本程序"));
  EXPECT_EQ(tk->GetText(kMenuWindow, kAboutItem, Property::Caption), Ansi("关于本程序"));
  EXPECT_EQ(tk->GetInt(kMenuWindow, kHiddenItem, Property::Visible), 0);

  QMenu* menu = RightClick();
  ASSERT_NE(menu, nullptr);
  QStringList shown;
  for (QAction* a : menu->actions())
    if (a->isVisible()) shown << a->text();
  EXPECT_EQ(shown, (QStringList{QString::fromUtf8("下载列表"), QString::fromUtf8("关于本程序")}));
  EXPECT_EQ(menu->actions().front()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_J));

  // Clicking the first action runs its handler once and closes the menu.
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().front()).center());
  EXPECT_EQ(chosen, std::vector<std::string>{kListItem});
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(MenuTest, ShortcutClicksTheItemWhicheverControlHasTheFocus) {
  // The edit box would otherwise take keystrokes, so the shortcut must work wherever the focus is
  // in the window.
  for (const char* control : {kMenuButton, kMenuEdit}) {
    SCOPED_TRACE(control);
    QWidget* focus = Testing(tk).ControlWidget(kMenuWindow, control);
    focus->setFocus();
    PressCtrlJ(focus);
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{kListItem, kListItem}));

  tk->SetProperty(kMenuWindow, kListItem, Property::Disabled, 1);
  EXPECT_EQ(tk->GetInt(kMenuWindow, kListItem, Property::Disabled), 1);
  // A disabled item ignores its shortcut, so the count stays at two.
  PressCtrlJ(window);
  EXPECT_EQ(chosen.size(), 2u);
}

TEST_F(MenuTest, MenuAndShortcutAreHeldOffWhileInputIs) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()> during)> hold;
  };
  const Case cases[] = {
      {"a modal window is open",
       [&](std::function<void()> during) {
         // during is copied into both lambdas. The Created handler queues it, so it runs inside
         // the modal loop of LoadWindow(kDialog, true); destroying the dialog ends that call.
         tk->SetHandler(kDialog, "", Event::Created, [&, during] {
           QTimer::singleShot(0, [&, during] {
             during();
             tk->DestroyWindow(kDialog);
           });
         });
         tk->LoadWindow(kDialog, true);
       }},
      {"the program awaits work off the window thread",
       [&](std::function<void()> during) {
         std::atomic<bool> done{false};
         // The queued work runs in the event loop that AwaitOffWindowThread keeps turning while
         // the worker waits for done.
         QTimer::singleShot(0, [&, during] {
           during();
           done = true;
         });
         EXPECT_TRUE(tk->AwaitOffWindowThread([&] {
           while (!done) std::this_thread::yield();
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool tried = false;
    c.hold([&] {
      // The desktop lets the user activate a blocked window; only its input is held.
      window->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(window));
      Testing(tk).ControlWidget(kMenuWindow, kMenuButton)->setFocus();
      PressCtrlJ(Testing(tk).ControlWidget(kMenuWindow, kMenuButton));
      EXPECT_EQ(RightClick(), nullptr);
      tried = true;
    });
    // tried shows that the checks in during really ran while input was held.
    EXPECT_TRUE(tried);
    EXPECT_TRUE(chosen.empty());
  }
  // Once nothing holds it, the window takes its shortcut again.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  PressCtrlJ(Testing(tk).ControlWidget(kMenuWindow, kMenuButton));
  EXPECT_EQ(chosen, std::vector<std::string>{kListItem});
}

TEST_F(MenuTest, WindowWithoutVisibleItemsHasNoMenu) {
  // Every item, including the visible ones, is hidden, so there is nothing left to put in a menu.
  for (const char* item : {kListItem, kAboutItem, kHiddenItem})
    tk->SetProperty(kMenuWindow, item, Property::Visible, 0);
  EXPECT_EQ(RightClick(), nullptr);
}

}  // namespace
}  // namespace kestrune
