// SPDX-License-Identifier: MIT
// Message boxes: modal to the program's windows when the window thread asks,
// usable beside them when a worker asks, and answered ahead by the next-answer
// seam when a test has queued one.
#include "app/qt/qt_message_boxes.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>
#include <QWindow>

#include "app/qt/qt_text.h"
#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {
namespace qt_detail {

void InstallChineseTranslation() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto* translator = new QTranslator(qApp);
  if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(translator);
  else
    delete translator;
}

}  // namespace qt_detail

using namespace qt_detail;

QMessageBox* QtToolkit::Impl::OpenBox(const Text& text, MessageStyle style, const Text& title,
                                      std::shared_ptr<AnswerSlot> slot) {
  const bool question = style != MessageStyle::InformationOk;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  if (style == MessageStyle::QuestionYesNo) buttons = QMessageBox::Yes | QMessageBox::No;
  if (style == MessageStyle::QuestionYesNoCancel) buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  auto* box =
      new QMessageBox(question ? QMessageBox::Question : QMessageBox::Information, ToQt(title), ToQt(text), buttons);
  box->setObjectName(QStringLiteral("KestruneMessage"));
  box->setWindowModality(Qt::NonModal);
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(question ? QMessageBox::Yes : QMessageBox::Ok);
  // A box of no window would be a window of its own to the window manager,
  // which lowers it under any of ours the user clicks. As the dialog of the
  // window the user works in it stays above it and opens over it.
  if (QWidget* owner = BoxOwner(); owner != nullptr) {
    box->winId();  // the native window, to carry the transient parent
    box->windowHandle()->setTransientParent(owner->windowHandle());
  }
  liveBoxes.emplace(box, slot);
  QObject::connect(box, &QDialog::finished, box, [w = self, box] {
    if (auto s = w.lock()) s->d_->BoxFinished(box);
  });
  box->show();
  box->activateWindow();
  return box;
}

void QtToolkit::Impl::BoxFinished(QMessageBox* box) {
  auto it = liveBoxes.find(box);
  if (it == liveBoxes.end()) return;
  std::shared_ptr<AnswerSlot> slot = it->second;
  liveBoxes.erase(it);
  MessageAnswer answer = MessageAnswer::Closed;
  switch (box->standardButton(box->clickedButton())) {
    case QMessageBox::Ok: answer = MessageAnswer::Ok; break;
    case QMessageBox::Yes: answer = MessageAnswer::Yes; break;
    case QMessageBox::No: answer = MessageAnswer::No; break;
    case QMessageBox::Cancel: answer = MessageAnswer::Cancel; break;
    default: break;
  }
  slot->Give(answer);
  if (slot->loop != nullptr) slot->loop->exit();
  box->deleteLater();
}

void QtToolkit::Impl::CloseLiveBoxes() {
  std::vector<QMessageBox*> boxes;
  for (const auto& [box, slot] : liveBoxes) boxes.push_back(box);
  for (QMessageBox* box : boxes) box->done(0);
}

MessageAnswer QtToolkit::Impl::ShowOnWindowThread(const Text& text, MessageStyle style, const Text& title) {
  if (endBegun || finished) return MessageAnswer::Closed;
  auto slot = std::make_shared<AnswerSlot>();
  auto answer = slot->promise.get_future();
  QEventLoop loop;
  slot->loop = &loop;
  QMessageBox* box = OpenBox(text, style, title, slot);
  BlockScope scope(*this, 0, box);
  if (!slot->given) loop.exec();
  slot->loop = nullptr;
  return answer.get();
}

MessageAnswer QtToolkit::Impl::ShowForWorker(const Text& text, MessageStyle style, const Text& title) {
  auto slot = std::make_shared<AnswerSlot>();
  auto answer = slot->promise.get_future();
  auto task = std::make_shared<Task>();
  task->run = [this, slot, text, style, title] {
    if (endBegun || finished)
      slot->Give(MessageAnswer::Closed);
    else
      OpenBox(text, style, title, slot);
  };
  task->cancel = [slot] { slot->Give(MessageAnswer::Closed); };
  if (!Enqueue(std::move(task))) return MessageAnswer::Closed;
  return answer.get();
}

MessageAnswer QtToolkit::ShowMessage(const Text& text, MessageStyle style, const Text& title) {
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (d_->ending && !IsWindowThread()) return MessageAnswer::Closed;
    d_->messages.push_back({text, style, title});
    if (!d_->answers.empty()) {
      const MessageAnswer answer = d_->answers.front();
      d_->answers.pop_front();
      return answer;
    }
  }
  if (IsWindowThread()) {
    auto keep = shared_from_this();
    return d_->ShowOnWindowThread(text, style, title);
  }
  return d_->ShowForWorker(text, style, title);
}

}  // namespace kestrune
