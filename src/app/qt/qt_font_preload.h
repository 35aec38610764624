// SPDX-License-Identifier: MIT
#pragma once

#include <future>
#include <thread>

namespace kestrune::qt_detail {

// The first paint waits for the font configuration to be read and for Qt's
// list of fonts to be filled from it: about a third of the work up to the
// first frame. Started before the application is made, on a thread of its
// own, that work runs beside Qt's connection to the display and the building
// of the window, and the paint finds it done. On a machine busy with other
// programs the two threads get two shares of the processors where one would
// get one, and the frame comes a tenth to a fifth sooner. On an idle machine
// it comes about as soon as before: the thread takes the second core from the
// display server, whose answers the application waits for as it is made.
class FontPreload {
 public:
  FontPreload();
  // Waits for the thread: Qt's font list belongs to the application.
  ~FontPreload();
  FontPreload(const FontPreload&) = delete;
  FontPreload& operator=(const FontPreload&) = delete;

  // The application exists now, and with it Qt's font list to fill.
  void ApplicationMade();

 private:
  std::promise<bool> made_;
  bool told_ = false;
  std::thread thread_;
};

}  // namespace kestrune::qt_detail
