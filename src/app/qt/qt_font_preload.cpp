// SPDX-License-Identifier: MIT
#include "app/qt/qt_font_preload.h"

#include <fontconfig/fontconfig.h>

#include <QFontDatabase>
#include <QStringList>

namespace kestrune::qt_detail {

FontPreload::FontPreload()
    : thread_([made = made_.get_future()]() mutable {
        // Qt's own call to this later finds the configuration loaded.
        FcInit();
        // Qt guards its font list with a lock of its own: a paint that comes
        // sooner waits for the list instead of filling it a second time.
        if (made.get()) (void)QFontDatabase::families();
      }) {}

FontPreload::~FontPreload() {
  if (!told_) made_.set_value(false);
  thread_.join();
}

void FontPreload::ApplicationMade() {
  if (told_) return;
  told_ = true;
  made_.set_value(true);
}

}  // namespace kestrune::qt_detail
