// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QRect>
#include <QSize>

#include "app/qt/qt_bridge.h"
#include "app/qt/qt_browser.h"
#include "app/qt/qt_message_boxes.h"
#include "app/qt/qt_toolkit.h"
#include "app/qt/qt_windows.h"

class QAction;
class QApplication;
class QEventLoop;
class QLabel;
class QMessageBox;
class QObject;
class QProcess;
class QString;
class QSocketNotifier;
class QTimer;
class QWidget;

// The state of one QtToolkit, shared by the units that each carry one concern:
// qt_bridge.cpp (worker requests), qt_windows.cpp (windows built from their
// definitions), qt_window_geometry.cpp (their places and sizes),
// qt_properties.cpp (the property mapping), qt_message_boxes.cpp,
// qt_browser.cpp (the desktop's browser and the web browser controls),
// qt_list_view.cpp (list views and their rows), qt_menu.cpp (the right-click
// menu and its items), qt_desktop.cpp (the file manager, raising a window,
// notifications), qt_font_preload.cpp (the fonts read ahead of the first
// paint) and qt_lifetime.cpp (the end).

namespace kestrune {

namespace qt_detail {
class FontPreload;
}  // namespace qt_detail

struct QtToolkit::Impl {
  using FrameWidget = qt_detail::FrameWidget;
  using InputBlocker = qt_detail::InputBlocker;
  using Task = qt_detail::Task;
  using AnswerSlot = qt_detail::AnswerSlot;

  struct Control {
    std::string name;
    ControlKind kind = ControlKind::Label;
    QWidget* widget = nullptr;  // child of the window; none for timers
    QTimer* timer = nullptr;
    QAction* action = nullptr;  // menu item: an action of the window
    int timerPeriod = 0;
    int left = 0, top = 0, width = 0, height = 0;  // timers and menu items only: they have no widget
    bool visible = true;                           // the Visible property, whatever is shown
    Qt::FocusPolicy focusPolicy = Qt::NoFocus;     // as built, for when it comes back into reach
    bool inReach = true;                           // not wholly outside the client area
    bool textStale = false;                        // edit box: caption not yet handed to the widget
    Text caption;                                  // label, button, edit box: exactly what was written
    bool pageCaption = false;                      // label, button: caption written at run time, not designed
    Text marker;                                   // label: shown after its caption (SetCaptionMarker)
    bool ownAccessibleName = false;                // the definition names it for screen readers
    bool settingText = false;
    bool userEdited = false;
    std::vector<Text> items;
    std::vector<QLabel*> panels;
    std::vector<Text> panelTexts;
    std::uint64_t loadGeneration = 0;
    BrowserState browser;
    std::vector<ListColumn> columns;  // list view
    std::vector<ListRow> rows;        // list view: what each row shows now
    bool quietSelection = false;      // list view: the program moves the selection, not the user
    Anchors anchors;
    QRect base;  // as the definition places it, for a resizable window's layout
    // An edit box wholly outside a fixed window: built once the first frame
    // is drawn, or as soon as anything asks for it (Realise).
    std::shared_ptr<const ControlDef> deferred;
  };

  struct Instance {
    std::uint64_t id = 0;
    std::string name;
    Text caption;
    bool centred = false;
    bool fixedFrame = true;
    bool placed = false;  // its geometry was set: it opens there
    std::string beside;
    QSize baseClient;  // the client size of the definition
    FrameWidget* widget = nullptr;
    std::map<std::string, Control, std::less<>> controls;
    QEventLoop* modalLoop = nullptr;
  };

  // Blocks input to the open windows but one for as long as it lives;
  // `front` is what blocks them.
  class BlockScope {
   public:
    BlockScope(Impl& impl, std::uint64_t except, QWidget* front);
    ~BlockScope();
    BlockScope(const BlockScope&) = delete;
    BlockScope& operator=(const BlockScope&) = delete;

   private:
    Impl& impl_;
    QPointer<QWidget> front_;
    std::vector<std::uint64_t> ids_;
  };

  std::weak_ptr<QtToolkit> self;
  std::unique_ptr<QApplication> ownApplication;
  std::unique_ptr<qt_detail::FontPreload> fontPreload;  // joined before the application goes
  std::thread::id windowThread;
  QObject* context = nullptr;  // window thread: parent of our helpers, target of queued calls
  QSocketNotifier* notifier = nullptr;
  InputBlocker* blocker = nullptr;
  int wakeFd = -1;
  std::shared_ptr<qt_detail::ThreadCount> threads = std::make_shared<qt_detail::ThreadCount>();

  // Shared with workers, under `mutex`.
  mutable std::mutex mutex;
  std::deque<std::shared_ptr<Task>> queue;
  std::deque<std::shared_ptr<Task>> deferred;  // exclusive requests held back while awaiting
  bool ending = false;
  bool exitWanted = false;
  int wantedExitCode = 0;
  std::deque<MessageAnswer> answers;
  std::vector<ShownMessage> messages;
  std::string downloadFolder;
  std::function<void(const std::string&)> urlOpener;  // a test's stand-in for the desktop
  std::string urlLauncher = "xdg-open";
  // A launcher that fails later than this has opened the browser (or file
  // manager) and waited for it: its exit is the browser's, not a failure to
  // open, and must not copy anything over the user's clipboard by then.
  std::chrono::milliseconds launchVerdictWithin{10000};
  std::atomic<int> exitCode{-1};
  std::atomic<int> cleanupRuns{0};

  // Window thread only.
  std::map<std::string, WindowDef, std::less<>> defs;
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> handlers;
  std::map<std::string, std::shared_ptr<const std::function<bool()>>, std::less<>> closeHandlers;
  Routine cleanup;
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> instances;
  std::uint64_t nextWindowId = 1;
  QEventLoop* mainLoop = nullptr;
  bool endBegun = false;
  bool finished = false;
  std::map<QMessageBox*, std::shared_ptr<AnswerSlot>> liveBoxes;
  std::set<QProcess*> launchers;  // browser launchers still running
  int awaiting = 0;               // AwaitOffWindowThread waits in progress
  std::vector<QEventLoop*> awaitLoops;
  std::vector<std::uint64_t> firing;  // the windows whose handlers run now, innermost last
  bool frameSeen = false;             // the first frame is handed to the display
  bool frameDrawn = false;            // and had its moment on the screen: the put-off work ran
  std::vector<Routine> afterFirstFrame;
  QObject* frameWatch = nullptr;  // until the first frame
  std::atomic<int> raises{0};     // for the tests' probe

  ~Impl();

  bool OnWindowThread() const { return std::this_thread::get_id() == windowThread; }

  // qt_bridge.cpp: requests from workers.
  void Wake() const;
  bool Enqueue(std::shared_ptr<Task> task);
  // Runs fn on the window thread and waits; false when it was not run.
  bool Call(std::function<void()> fn, bool exclusive = false);
  // Hands fn to the window thread without waiting.
  void Post(std::function<void()> fn);
  // From here on workers get empty answers at once; nobody waits for ever.
  void MarkEnding();
  void Drain();
  // Runs work on a worker; meanwhile the window thread serves paint, timers,
  // accessibility and workers' requests in a loop of its own, with user input
  // to the asking window held off and the pointer busy; on the window thread
  // itself when no worker can be made. False when the end began during the
  // wait.
  bool Await(Routine work);
  // StartThread's work; false when no thread was started (the end has
  // begun, or none could be made).
  bool StartWorker(Routine routine);
  bool Ending() const;
  void ResumeDeferred();

  // qt_windows.cpp: windows and their events.
  Instance* FindInstance(std::string_view name);
  Instance* FindInstance(std::uint64_t id);
  Control* FindControl(std::string_view window, std::string_view control);
  Control* FindControl(std::uint64_t id, std::string_view control);
  static std::string HandlerKey(std::string_view window, std::string_view control, Event event);
  void Fire(std::string_view window, std::string_view control, Event event);
  void FireFor(std::uint64_t id, const std::string& control, Event event);
  // The window a wait off the window thread holds: the one whose handler
  // asked for it, else the start window; 0 when none is open.
  std::uint64_t WindowToHold();
  static QRect DefinedGeometry(const ControlDef& def);
  Control BuildControl(Instance& inst, QWidget* parent, const ControlDef& def);
  void Realise(Instance& inst, Control& c);
  void RealiseAll(Instance& inst);
  std::shared_ptr<Instance> Build(const WindowDef& def);
  void SetOuterSize(Instance& inst, int width, int height);
  // qt_window_geometry.cpp: a resizable window's controls follow its size
  // as their anchors say; a window opens beside another; a geometry set is
  // kept on a screen.
  void LayOut(Instance& inst);
  void PlaceBeside(Instance& inst);
  void SetGeometry(Instance& inst, const WindowGeometry& g);
  static void LayOutPanels(Control& c);
  // The layouts park test buttons, scratch boxes and browsers outside the
  // client area; such a control is not shown and takes no focus.
  static void ApplyReach(const Instance& inst, Control& c);
  static void ShowEditText(Control& c);
  void ApplyReachToAll(Instance& inst);
  void Show(Instance& inst);
  // The window a modal one belongs to: the newest other one that is shown.
  Instance* Owner(std::uint64_t except);
  // The window a message box belongs to: the active one of ours, else the
  // newest shown; none when no window of ours is shown.
  QWidget* BoxOwner();
  static void MakeDialogOf(Instance& inst, Instance* owner);
  bool IsCurrent(const std::shared_ptr<Instance>& inst);
  void Dispose(Instance& inst);
  void Load(std::string_view name, bool modal);
  // The user asks to close a window; refused while a modal window blocks it.
  bool UserClose(std::uint64_t id);
  void CloseInstance(std::uint64_t id);

  // qt_properties.cpp: the property mapping.
  Value GetWindow(Instance& inst, Property p);
  void SetWindow(Instance& inst, Property p, const Value& v);
  Text EditText(Control& c);
  Value Get(std::string_view window, std::string_view control, Property p);
  static void SetTimerPeriod(Control& c, int period);
  void SetCaption(Control& c, const Text& text);
  void Set(std::string_view window, std::string_view control, Property p, const Value& v);
  void SetStatus(std::string_view window, std::string_view bar, int panel, const Text& text);

  // qt_browser.cpp: web browser controls.
  std::string DownloadFolder() const;
  // The desktop's open action; `failed` runs when it could not open the address.
  void LaunchBrowser(const std::string& address, Routine failed);
  // Any thread: the test's opener when one is set, else the launcher; returns at once.
  void OpenWithDesktop(const std::string& encodedUrl, Routine failed);
  void StartLoad(Instance& inst, Control& c, const Text& address);

  // qt_list_view.cpp.
  void BuildListView(Instance& inst, QWidget* parent, const ControlDef& def, Control& c);
  void SetRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows);
  static int ListSelection(const Control& c);
  static std::vector<std::string> ListSelectedKeys(const Control& c);
  static void AddRowMenuItem(Control& list, QAction* action);
  // Selects row `index` (none when out of range) without raising Selected.
  static void SelectListRow(Control& c, int index, bool scroll);

  // qt_menu.cpp.
  void BuildMenuItem(Instance& inst, const ControlDef& def, Control& c);

  // qt_desktop.cpp.
  bool Raise(std::string_view window);
  void SendNotification(const QString& summary, const QString& body);

  // qt_message_boxes.cpp.
  QMessageBox* OpenBox(const Text& text, MessageStyle style, const Text& title, std::shared_ptr<AnswerSlot> slot);
  void BoxFinished(QMessageBox* box);
  void CloseLiveBoxes();
  MessageAnswer ShowOnWindowThread(const Text& text, MessageStyle style, const Text& title);
  MessageAnswer ShowForWorker(const Text& text, MessageStyle style, const Text& title);

  // qt_lifetime.cpp: the first frame, and the end.
  void WatchFirstFrame();
  void FirstFrameDrawn();
  void BeginEnd(int code);
  void Finish();
};

}  // namespace kestrune
