// SPDX-License-Identifier: MIT
// Program lifetime: the QApplication and the toolkit's set-up, the work put
// off until the first frame, the message loop, and the end, which runs the
// clean-up once on the window thread.
#include <sys/eventfd.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "app/build_config.h"
#include "app/qt/qt_font_preload.h"
#include "app/qt/qt_toolkit_impl.h"
#include "platform/user_folders.h"

// The icon lives in a static library: its resource must be pulled in by hand.
static void InitResources() { Q_INIT_RESOURCE(kestrune); }

namespace kestrune {

using namespace qt_detail;

namespace {

// A window that is never drawn (started minimised, or on a platform that does
// not expose it) must not keep the put-off work from running.
constexpr int kFirstFrameFallbackMs = 3000;
// The frame handed over still has to be put on the screen by the display
// server, on the same few cores. The put-off work (an adb server started
// beside us, a thread reading the download list, an icon decoded, text
// editors made) waits this long so as not to compete with it; nothing it
// brings is wanted sooner.
constexpr int kFrameSettleMs = 250;

// Sees every event of the application until the first paint of a top-level
// window; a paint reaches the window before its children, and the frame is
// handed to the screen before the event loop turns again.
class FirstFrameWatch final : public QObject {
 public:
  FirstFrameWatch(std::function<void()> drawn, QObject* parent) : QObject(parent), drawn_(std::move(drawn)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow() &&
        drawn_)
      std::exchange(drawn_, nullptr)();
    return false;
  }

 private:
  std::function<void()> drawn_;
};

}  // namespace

void QtToolkit::Impl::WatchFirstFrame() {
  if (frameSeen || frameWatch != nullptr) return;
  auto* watch = new FirstFrameWatch([this] { FirstFrameDrawn(); }, context);
  frameWatch = watch;
  qApp->installEventFilter(watch);
  QTimer::singleShot(kFirstFrameFallbackMs, watch, [this] { FirstFrameDrawn(); });
}

void QtToolkit::Impl::FirstFrameDrawn() {
  if (frameSeen) return;
  frameSeen = true;
  if (frameWatch != nullptr) {
    qApp->removeEventFilter(frameWatch);
    frameWatch->deleteLater();
    frameWatch = nullptr;
  }
  // Work put off meanwhile joins the queue and runs after what waits already.
  QTimer::singleShot(kFrameSettleMs, context, [this] {
    frameDrawn = true;
    auto routines = std::move(afterFirstFrame);
    afterFirstFrame.clear();
    for (Routine& routine : routines)
      if (!endBegun && !finished) routine();
  });
}

void QtToolkit::AfterFirstFrame(Routine routine) {
  d_->Call([&] {
    if (d_->endBegun || d_->finished) return;
    if (d_->frameDrawn) {
      d_->Post(std::move(routine));
      return;
    }
    d_->afterFirstFrame.push_back(std::move(routine));
    d_->WatchFirstFrame();
  });
}

void QtToolkit::WatchReadable(int fd, Routine readable) {
  d_->Call([&] {
    if (d_->finished) return;
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, d_->context);
    QObject::connect(notifier, &QSocketNotifier::activated, d_->context,
                     [impl = d_.get(), readable = std::move(readable)] {
                       if (!impl->endBegun && !impl->finished) readable();
                     });
  });
}

void QtToolkit::Impl::BeginEnd(int code) {
  if (endBegun || finished) return;
  endBegun = true;
  exitCode = code;
  MarkEnding();
  CloseLiveBoxes();
  for (auto& [name, inst] : instances)
    if (inst->modalLoop != nullptr) inst->modalLoop->exit();
  for (QEventLoop* loop : awaitLoops) loop->exit();
  if (mainLoop != nullptr)
    mainLoop->exit(code);
  else
    Finish();
}

void QtToolkit::Impl::Finish() {
  if (finished) return;
  finished = true;
  endBegun = true;
  if (exitCode < 0) exitCode = 0;
  MarkEnding();
  CloseLiveBoxes();
  for (auto& [name, inst] : instances)
    for (auto& [cname, c] : inst->controls)
      if (c.timer != nullptr) c.timer->stop();
  Routine routine = std::move(cleanup);
  cleanup = nullptr;
  if (routine) {
    routine();
    ++cleanupRuns;
  }
  auto closing = std::move(instances);
  instances.clear();
  for (auto& [name, inst] : closing) Dispose(*inst);
  // Handlers hold the parts' context, and with it this toolkit.
  handlers.clear();
  closeHandlers.clear();
}

QtToolkit::Impl::~Impl() {
  MarkEnding();
  fontPreload.reset();
  if (OnWindowThread()) {
    for (auto& [name, inst] : instances) {
      inst->widget->onUserClose = nullptr;
      delete inst->widget;
    }
    instances.clear();
    // Deleting a QProcess kills it, and with it the browser it started.
    for (QProcess* process : launchers) process->disconnect();
    launchers.clear();
    for (auto& [box, slot] : liveBoxes) slot->Give(MessageAnswer::Closed);
    for (auto& [box, slot] : liveBoxes) delete box;
    liveBoxes.clear();
    if (notifier != nullptr) notifier->setEnabled(false);
    delete context;
    if (wakeFd >= 0) ::close(wakeFd);
    ownApplication.reset();
  } else {
    // Widgets belong to the window thread: hand them over. The eventfd stays
    // open, as the window thread may still be watching it.
    for (auto& [name, inst] : instances)
      if (inst->widget != nullptr) inst->widget->deleteLater();
    if (context != nullptr) context->deleteLater();
    (void)ownApplication.release();
  }
}

QtToolkit::QtToolkit() : d_(std::make_unique<Impl>()) {}

QtToolkit::~QtToolkit() = default;

std::shared_ptr<QtToolkit> QtToolkit::CreateWithApplication() {
  // The program takes no arguments; Qt wants a name to show.
  static int argc = 1;
  static char name[] = "kestrune";
  static char* argv[] = {name, nullptr};
  // Made before the preload and so gone after it: the preload's thread uses
  // the application's font list until it is joined.
  std::unique_ptr<QApplication> application;
  auto fonts = std::make_unique<FontPreload>();
  application = std::make_unique<QApplication>(argc, argv);
  fonts->ApplicationMade();
  QCoreApplication::setApplicationName(QStringLiteral("Kestrune"));
  QCoreApplication::setApplicationVersion(QString::fromUtf8(build::kVersion));
  // The Wayland app id, by which the desktop finds the menu entry and icon.
  QGuiApplication::setDesktopFileName(QString::fromUtf8(build::kAppId));
  auto toolkit = Create();
  if (toolkit) {
    toolkit->d_->fontPreload = std::move(fonts);
    toolkit->d_->ownApplication = std::move(application);
  }
  return toolkit;
}

std::shared_ptr<QtToolkit> QtToolkit::Create() {
  if (qApp == nullptr || QThread::currentThread() != qApp->thread()) return nullptr;
  InitResources();
  std::shared_ptr<QtToolkit> toolkit(new QtToolkit());
  Impl& d = *toolkit->d_;
  d.self = toolkit;
  d.windowThread = std::this_thread::get_id();
  d.context = new QObject();
  d.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  d.notifier = new QSocketNotifier(d.wakeFd, QSocketNotifier::Read, d.context);
  QObject::connect(d.notifier, &QSocketNotifier::activated, d.context, [w = d.self] {
    if (auto s = w.lock()) s->d_->Drain();
  });
  d.blocker = new InputBlocker(d.context);
  InstallChineseTranslation();
  // The program ends with its own last window, not with the last message box.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // The download list's folder: Qt reads the desktop's setting on its own,
  // and not always as the list does.
  d.downloadFolder = UserDownloadFolder();
  return toolkit;
}

void QtToolkit::SetCleanup(Routine cleanup) {
  d_->Call([&] { d_->cleanup = std::move(cleanup); });
}

int QtToolkit::RunMessageLoop() {
  if (!IsWindowThread()) return d_->exitCode;
  auto keep = shared_from_this();
  Impl& d = *d_;
  if (!d.finished && !d.endBegun && d.mainLoop == nullptr) {
    if (d.instances.empty()) {
      d.BeginEnd(0);
    } else {
      QEventLoop loop;
      d.mainLoop = &loop;
      loop.exec();
      d.mainLoop = nullptr;
    }
  }
  d.Finish();
  return d.exitCode;
}

void QtToolkit::ExitProgram(int code) {
  if (IsWindowThread()) {
    d_->BeginEnd(code);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (d_->ending) return;
    d_->ending = true;
    d_->exitWanted = true;
    d_->wantedExitCode = code;
  }
  // Workers that come later already find the program ending.
  d_->MarkEnding();
  d_->Wake();
}

}  // namespace kestrune
