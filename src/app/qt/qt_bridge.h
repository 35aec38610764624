// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <future>
#include <mutex>

// What travels from a worker to the window thread. The queue itself and its
// eventfd live in the toolkit (qt_toolkit_impl.h); qt_bridge.cpp moves them.

class QEventLoop;

namespace kestrune::qt_detail {

// A request from a worker, carried out on the window thread or cancelled.
struct Task {
  std::function<void()> run;
  std::function<void()> cancel;  // any thread; may be empty
  std::promise<bool> done;
  bool exclusive = false;  // RunOnWindowThread: never inside an AwaitOffWindowThread
};

// One wait of the window thread for work on a worker.
struct AwaitSlot {
  bool done = false;
  QEventLoop* loop = nullptr;  // window thread only
};

struct ThreadCount {
  std::mutex mutex;
  int running = 0;
};

}  // namespace kestrune::qt_detail
