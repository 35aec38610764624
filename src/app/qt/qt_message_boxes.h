// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <future>

#include "app/toolkit.h"
#include "text/text.h"

class QEventLoop;

namespace kestrune {

// One message asked for, as the tests' next-answer seam records it.
struct ShownMessage {
  Text text;
  MessageStyle style;
  Text title;
};

namespace qt_detail {

// The answer to one message box, given once: by the user, by the end of the
// program, or by a cancelled request.
struct AnswerSlot {
  std::promise<MessageAnswer> promise;
  std::atomic<bool> given{false};
  QEventLoop* loop = nullptr;  // window thread: the modal wait, if any

  void Give(MessageAnswer answer) {
    if (!given.exchange(true)) promise.set_value(answer);
  }
};

// Qt's own button texts in Chinese, as on a Chinese desktop; once per process.
void InstallChineseTranslation();

}  // namespace qt_detail
}  // namespace kestrune
