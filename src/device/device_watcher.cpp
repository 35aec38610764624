// SPDX-License-Identifier: MIT
#include "device/device_watcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "device/adb_client.h"

extern char** environ;

namespace kestrune {

struct DeviceWatcher::State {
  DeviceWatcherOptions options;
  mutable std::mutex mutex;  // guards what follows; never held across a socket call
  std::condition_variable wake;
  std::vector<Phone> phones;
  bool began = false;
  bool stopped = false;
  int trackingFd = -1;

  bool Stopped() const {
    std::lock_guard lock(mutex);
    return stopped;
  }
  void Publish(std::vector<Phone> now) {
    std::lock_guard lock(mutex);
    if (!stopped) phones = std::move(now);
  }
  // Waits `ms`, or less when stopped; true when stopped.
  bool Sleep(int ms) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped; });
  }
};

namespace {

using State = DeviceWatcher::State;

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    if (folder.empty()) continue;
    std::string candidate = std::string(folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// `adb start-server` forks the server and returns once it listens. It runs
// with our output closed and ADB_SERVER_SOCKET naming the address we follow.
void StartServer(State& state) {
  const std::string program = FindProgram(state.options.adbProgram);
  if (program.empty()) return;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 18) != "ADB_SERVER_SOCKET=") env.emplace_back(*e);
  env.push_back("ADB_SERVER_SOCKET=" + adb::ServerSocketSpec(state.options.server));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = "start-server";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;
  // Bounded: a start that hangs is left behind, not waited for.
  constexpr int kStepMs = 50;
  for (int waited = 0; waited < state.options.startServerLimitMs; waited += kStepMs) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    if (state.Sleep(kStepMs)) return;
  }
}

PhoneState StateOf(const std::string& adbState, bool* known) {
  *known = true;
  if (adbState == "device" || adbState == "recovery") return PhoneState::Ready;
  if (adbState == "unauthorized" || adbState == "authorizing") return PhoneState::Unauthorized;
  *known = false;  // offline, bootloader, connecting ...: nothing to show
  return PhoneState::Ready;
}

// Follows one tracking connection until it ends or the watcher stops.
void Track(State& state, adb::Connection& tracking) {
  {
    std::lock_guard lock(state.mutex);
    if (state.stopped) return;
    state.trackingFd = tracking.Descriptor();
  }
  std::vector<Phone> known;
  if (tracking.Request("host:track-devices")) {
    while (std::optional<std::string> payload = tracking.ReadPayload()) {
      std::vector<Phone> now;
      for (const adb::DeviceEntry& entry : adb::ParseDeviceList(*payload)) {
        bool shown = false;
        Phone phone;
        phone.serial = entry.serial;
        phone.state = StateOf(entry.state, &shown);
        if (!shown) continue;
        for (const Phone& before : known)
          if (before.serial == phone.serial && before.state == phone.state) phone = before;
        if (phone.state == PhoneState::Ready && phone.device.empty() && phone.model.empty()) {
          if (state.Stopped()) break;
          adb::ReadPhoneProperties(state.options.server, phone, state.options.readTimeoutMs);
        }
        now.push_back(std::move(phone));
      }
      known = now;
      state.Publish(std::move(now));
      if (state.Stopped()) break;
    }
  }
  std::lock_guard lock(state.mutex);
  state.trackingFd = -1;
}

void Run(const std::shared_ptr<State>& state) {
  bool serverSeen = false;
  while (!state->Stopped()) {
    std::optional<adb::Connection> tracking =
        adb::Connection::Open(state->options.server, state->options.readTimeoutMs, /*readTimeoutMs=*/0);
    if (!tracking && !serverSeen && state->options.startServer) {
      serverSeen = true;  // once: a server that will not start is not started again and again
      StartServer(*state);
      continue;
    }
    if (tracking) {
      serverSeen = true;
      Track(*state, *tracking);
    }
    // Lost or never there: nothing is connected as far as we can tell.
    state->Publish({});
    if (state->Sleep(state->options.retryMs)) return;
  }
}

}  // namespace

std::shared_ptr<DeviceWatcher> DeviceWatcher::Create(const DeviceWatcherOptions& options) {
  auto state = std::make_shared<State>();
  state->options = options;
  return std::shared_ptr<DeviceWatcher>(new DeviceWatcher(state));
}

void DeviceWatcher::Begin() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->began || state_->stopped) return;
    state_->began = true;
  }
  try {
    std::thread([state = state_] { Run(state); }).detach();
  } catch (const std::system_error&) {
    // No thread could be made (memory or the limit of processes ran out):
    // the program goes on without phones, as with no adb, instead of ending
    // on the exception; a later Begin may try again.
    std::lock_guard lock(state_->mutex);
    state_->began = false;
  }
}

std::shared_ptr<DeviceWatcher> DeviceWatcher::Start(const DeviceWatcherOptions& options) {
  auto watcher = Create(options);
  watcher->Begin();
  return watcher;
}

DeviceWatcher::~DeviceWatcher() { Stop(); }

std::vector<Phone> DeviceWatcher::Phones() const {
  std::lock_guard lock(state_->mutex);
  return state_->phones;
}

void DeviceWatcher::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->phones.clear();
  // Only wakes the blocked read: the tracking thread closes its own socket.
  adb::Connection::ShutDown(state_->trackingFd);
  state_->wake.notify_all();
}

}  // namespace kestrune
