// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/adb_protocol.h"
#include "device/phone.h"

// Follows the phones connected to the adb server, on a thread of its own:
// one host:track-devices connection tells of every change without polling;
// a phone that comes Ready has its properties read once. The windows read
// Phones(), a snapshot; the watcher never calls into them.
//
// Nothing of this may hold the program: no adb installed, no server, a
// refused connection or a server that vanishes leave the list empty and the
// watcher retrying quietly every `retryMs`. The thread owns its state, so the
// program may end at any moment without waiting for it.

namespace kestrune {

struct DeviceWatcherOptions {
  adb::ServerAddress server = adb::ServerFromEnvironment();
  // When nothing listens at the first try, `adbProgram start-server` is run
  // once (found on PATH unless a path is given; skipped when missing), with a
  // time limit, pointed at `server`.
  bool startServer = true;
  std::string adbProgram = "adb";
  int startServerLimitMs = 10000;
  int retryMs = 3000;
  int readTimeoutMs = 5000;  // reading a phone's properties, in all
};

class DeviceWatcher : public PhoneSource {
 public:
  // Follows nothing yet: no thread, no connection, no adb started, and no
  // phones, until Begin(). The program begins once its window is drawn.
  static std::shared_ptr<DeviceWatcher> Create(const DeviceWatcherOptions& options = {});
  // Starts following on the watcher's own thread; returns at once. A second
  // call, or one after Stop(), does nothing. When no thread can be made, the
  // list stays empty and a later call tries again.
  void Begin();
  // Create and Begin.
  static std::shared_ptr<DeviceWatcher> Start(const DeviceWatcherOptions& options = {});
  ~DeviceWatcher() override;

  std::vector<Phone> Phones() const override;
  // Stops following: the thread leaves at its next step and the list
  // empties. Returns at once; any thread.
  void Stop();

  struct State;

 private:
  explicit DeviceWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
