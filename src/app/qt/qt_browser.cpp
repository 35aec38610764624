// SPDX-License-Identifier: MIT
// Web addresses: the default browser for OpenUrl, and the web browser
// controls, which fetch on a worker as a browser would in the background and
// offer a file to download before saving it (qt_browser_download_offer.h).
#include "app/qt/qt_browser.h"

#include <chrono>
#include <mutex>

#include <QProcess>
#include <QString>
#include <QUrl>

#include "app/qt/qt_browser_download_offer.h"
#include "app/qt/qt_text.h"
#include "app/qt/qt_toolkit_impl.h"
#include "text/codepage.h"
#include "web/fetch.h"
#include "web/url.h"

namespace kestrune {

using namespace qt_detail;

std::string QtToolkit::Impl::DownloadFolder() const {
  std::lock_guard<std::mutex> lock(mutex);
  return downloadFolder;
}

void QtToolkit::Impl::StartLoad(Instance& inst, Control& c, const Text& address) {
  const std::uint64_t generation = ++c.loadGeneration;
  c.browser = BrowserState{};
  c.browser.address = address;
  if (!IsWebAddress(address)) return;
  auto s = self.lock();
  if (!s) return;
  c.browser.status = BrowserStatus::Loading;
  const std::uint64_t id = inst.id;
  const std::string control = c.name;
  const std::string folder = DownloadFolder();
  s->StartThread([w = self, id, control, generation, address, folder] {
    Text headers;
    FetchOutcome outcome;
    Bytes body =
        FetchPage(address, 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, &headers, {}, &outcome);
    auto toolkit = w.lock();
    if (!toolkit) return;
    BrowserState result;
    result.address = address;
    const bool answered = headers.rfind("HTTP/", 0) == 0;
    if (answered && !IsDownloadAnswer(headers)) {
      result.status = BrowserStatus::Page;
      result.page = std::move(body);
    } else if (!answered || !outcome.complete) {
      // No answer, or a file that broke off (or outgrew the limit): nothing
      // is offered, as part of a file saved under its own name would pass
      // for the whole.
      result.status = BrowserStatus::Failed;
    } else {
      // As a browser does with a file: ask before anything is written.
      static const Text kTitle = Ansi("文件下载");
      const std::string name = DownloadFileName(headers, address);
      const Text question = Ansi("是否保存文件“") + Utf8ToAnsi(name) + Ansi("”？\r\n\r\n保存到：") + Utf8ToAnsi(folder);
      if (toolkit->ShowMessage(question, MessageStyle::QuestionYesNo, kTitle) == MessageAnswer::Yes) {
        result.savedPath = SaveNewFile(folder, name, body);
        result.status = result.savedPath.empty() ? BrowserStatus::Failed : BrowserStatus::Saved;
      } else {
        result.status = BrowserStatus::Declined;
      }
    }
    Impl* impl = toolkit->d_.get();
    impl->Post([impl, id, control, generation, result = std::move(result)]() mutable {
      Control* ctl = impl->FindControl(id, control);
      // A newer address written meanwhile wins.
      if (ctl != nullptr && ctl->loadGeneration == generation) ctl->browser = std::move(result);
    });
  });
}

// The desktop's launcher opens the address in the user's browser. It either
// fails to start, fails with its own exit code (no browser set up), or hands
// the address on; only the first two are reported. The launcher may stay for
// as long as the browser it started: it is never waited for, and never killed
// when the program ends, so the user's browser outlives us. Its exit code by
// then is the browser's, so only an early failure counts.
void QtToolkit::Impl::LaunchBrowser(const std::string& address, Routine failed) {
  std::string program;
  {
    std::lock_guard<std::mutex> lock(mutex);
    program = urlLauncher;
  }
  auto* process = new QProcess();
  process->setProgram(QString::fromStdString(program));
  process->setArguments({QString::fromStdString(address)});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  std::chrono::milliseconds verdictWithin;
  {
    std::lock_guard<std::mutex> lock(mutex);
    verdictWithin = launchVerdictWithin;
  }
  const auto verdictEnds = std::chrono::steady_clock::now() + verdictWithin;
  launchers.insert(process);
  auto report = std::make_shared<Routine>(std::move(failed));
  auto done = [w = self, process, report](bool ok) {
    auto s = w.lock();
    if (!s || s->d_->launchers.erase(process) == 0) return;
    process->deleteLater();
    if (!ok && *report && !s->d_->endBegun && !s->d_->finished) (*report)();
  };
  QObject::connect(process, &QProcess::errorOccurred, context, [done](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) done(false);
  });
  QObject::connect(process, &QProcess::finished, context, [done, verdictEnds](int code, QProcess::ExitStatus status) {
    done((status == QProcess::NormalExit && code == 0) || std::chrono::steady_clock::now() > verdictEnds);
  });
  process->start();
}

void QtToolkit::OpenUrl(const Text& address, Routine failed) {
  if (!IsWebAddress(address)) return;
  const QUrl url(ToQt(address), QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return;
  d_->OpenWithDesktop(url.toString(QUrl::FullyEncoded).toStdString(), std::move(failed));
}

void QtToolkit::Impl::OpenWithDesktop(const std::string& encodedUrl, Routine failed) {
  std::function<void(const std::string&)> opener;
  {
    std::lock_guard<std::mutex> lock(mutex);
    opener = urlOpener;
  }
  // Returns at once: a worker does not wait for the browser to start.
  if (opener) {
    Post([opener, encodedUrl] { opener(encodedUrl); });
    return;
  }
  Post([this, encodedUrl, failed = std::move(failed)]() mutable { LaunchBrowser(encodedUrl, std::move(failed)); });
}

}  // namespace kestrune
