// SPDX-License-Identifier: MIT
// A notification reaches a real notification daemon: dunst on a session bus
// of its own (support/with_notification_daemon.sh), read back through
// dunstctl's history.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "app/qt/qt_toolkit_testing.h"
#include "qt_toolkit_test_support.h"

namespace kestrune {
namespace {

// The toolkit's fixture; the name says where the test reads.
class QtNotificationTest : public qt_toolkit_test_support::QtToolkitTest {};
using test::OnWorker;
using test::PumpUntil;

QByteArray Run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(10000)) return {};
  return process.readAllStandardOutput();
}

struct Shown {
  QString appName, summary, body;
};

// What the daemon holds in its history; the shown ones are closed into it.
std::vector<Shown> History() {
  Run(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
  const QJsonDocument json = QJsonDocument::fromJson(Run(QStringLiteral("dunstctl"), {QStringLiteral("history")}));
  std::vector<Shown> shown;
  for (const QJsonValue& list : json.object().value(QStringLiteral("data")).toArray())
    for (const QJsonValue& n : list.toArray()) {
      auto field = [&](const char* name) {
        return n.toObject().value(QLatin1String(name)).toObject().value(QStringLiteral("data")).toString();
      };
      shown.push_back({field("appname"), field("summary"), field("body")});
    }
  return shown;
}

bool Holds(const std::vector<Shown>& history, const char* summary, const char* body) {
  for (const Shown& s : history)
    if (s.summary == QString::fromUtf8(summary) && s.body == QString::fromUtf8(body) &&
        s.appName == QStringLiteral("Kestrune"))
      return true;
  return false;
}

TEST_F(QtNotificationTest, ReachesTheDaemon) {
  ASSERT_NE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), QByteArray("disabled:"));
  tk->Notify(Ansi("下载完成"), Ansi("miui_cancro_V7.0.5.0.tgz 已下载，校验通过"));
  ASSERT_TRUE(OnWorker([&] { tk->Notify(Ansi("校验失败"), Ansi("来自工作线程")); }));
  std::vector<Shown> history;
  const bool arrived = PumpUntil(
      [&] {
        history = History();
        return Holds(history, "下载完成", "miui_cancro_V7.0.5.0.tgz 已下载，校验通过") &&
               Holds(history, "校验失败", "来自工作线程");
      },
      20000);
  EXPECT_TRUE(arrived);
  if (!arrived)
    for (const Shown& s : history)
      ADD_FAILURE() << "in the history: " << s.appName.toStdString() << " / " << s.summary.toStdString() << " / "
                    << s.body.toStdString();
}

}  // namespace
}  // namespace kestrune
