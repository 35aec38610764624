// SPDX-License-Identifier: MIT
// What the program asks of the desktop beyond its own windows: a folder
// opened in the file manager, a window brought to the front, a notification.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "app/build_config.h"
#include "app/qt/qt_text.h"
#include "app/qt/qt_toolkit_impl.h"
#include "text/codepage.h"

namespace kestrune {

using namespace qt_detail;

void QtToolkit::OpenFolder(const std::string& path, Routine failed) {
  if (path.empty()) return;
  const QString absolute = QDir::cleanPath(QFileInfo(QString::fromUtf8(path)).absoluteFilePath());
  d_->OpenWithDesktop(QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded).toStdString(), std::move(failed));
}

// The desktop's open action takes a file as it takes a folder.
void QtToolkit::OpenFile(const std::string& path, Routine failed) { OpenFolder(path, std::move(failed)); }

bool QtToolkit::Impl::Raise(std::string_view window) {
  Instance* inst = FindInstance(window);
  if (inst == nullptr || inst->widget == nullptr) return false;
  QWidget* w = inst->widget;
  // Restored as it was before it was minimised: a maximised window stays so.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->raise();
  w->activateWindow();
  ++raises;
  return true;
}

bool QtToolkit::RaiseWindow(std::string_view window) {
  bool raised = false;
  d_->Call([&] { raised = d_->Raise(window); });
  return raised;
}

// Qt's bus connection is used from the window thread only. The call is sent
// without waiting for its answer: no service, or a bus that went away, costs
// nothing but an error answer nobody reads.
void QtToolkit::Impl::SendNotification(const QString& summary, const QString& body) {
  if (endBegun || finished) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QString appId = QString::fromUtf8(build::kAppId);
  QVariantMap hints;
  // The desktop finds the program's name and icon by its menu entry.
  hints.insert(QStringLiteral("desktop-entry"), appId);
  call << QStringLiteral("Kestrune") << 0u << appId << summary << body << QStringList() << hints << -1;
  bus.asyncCall(call);
}

void QtToolkit::Notify(const Text& title, const Text& body) {
  if (d_->Ending()) return;
  const QString summary = QString::fromUtf8(AnsiToUtf8(title));
  const QString text = QString::fromUtf8(AnsiToUtf8(body));
  d_->Post([impl = d_.get(), summary, text] { impl->SendNotification(summary, text); });
}

}  // namespace kestrune
