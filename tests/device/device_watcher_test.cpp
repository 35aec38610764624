// SPDX-License-Identifier: MIT
#include "device/device_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "device/adb_client.h"
#include "device/adb_test_server.h"
#include "support/loopback_server.h"
#include "support/no_threads.h"

namespace kestrune {
namespace {

using test::AdbTestServer;
using test::PhoneWith;
using test::WaitUntil;

DeviceWatcherOptions At(int port) {
  DeviceWatcherOptions options;
  options.server = {"127.0.0.1", port};
  options.startServer = false;
  options.retryMs = 50;
  return options;
}

long Count(const std::vector<std::string>& requests, const std::string& request) {
  return std::count(requests.begin(), requests.end(), request);
}

TEST(DeviceWatcherTest, FollowsPhonesAsTheyComeAndGo) {
  AdbTestServer server;
  server.Connect("0123abcd", PhoneWith("cancro", "MI 4LTE", "6.1.7", "4.4.4"));
  auto watcher = DeviceWatcher::Start(At(server.port()));

  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 1; }));
  Phone mi4 = watcher->Phones().front();
  EXPECT_EQ(mi4.serial, "0123abcd");
  EXPECT_EQ(mi4.state, PhoneState::Ready);
  EXPECT_EQ(mi4.device, "cancro");
  EXPECT_EQ(mi4.model, "MI 4LTE");
  EXPECT_EQ(mi4.romVersion, "6.1.7");
  EXPECT_EQ(mi4.androidVersion, "4.4.4");

  test::FakePhone waiting;
  waiting.state = "unauthorized";
  server.Connect("ffff0000", waiting);
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 2; }));
  const Phone asking = watcher->Phones()[1];
  EXPECT_EQ(asking.state, PhoneState::Unauthorized);
  EXPECT_EQ(asking.model, "");
  EXPECT_EQ(watcher->Phones()[0], mi4);

  // Allowed on the phone: now it can be read.
  server.Connect("ffff0000", PhoneWith("virgo", "MI NOTE LTE", "6.1.14"));
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 2 && watcher->Phones()[1].device == "virgo"; }));

  server.Disconnect("0123abcd");
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 1; }));
  EXPECT_EQ(watcher->Phones().front().serial, "ffff0000");

  // One tracking connection for all of it; each phone read once when it
  // became readable, not at every change of the list.
  const auto requests = server.Requests();
  EXPECT_EQ(Count(requests, "host:track-devices"), 1);
  EXPECT_EQ(Count(requests, "host:transport:0123abcd"), 1);
  EXPECT_EQ(Count(requests, "host:transport:ffff0000"), 1);
  EXPECT_EQ(Count(requests, "shell:getprop"), 2);

  server.Disconnect("ffff0000");
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().empty(); }));
}

// The program creates its watcher before the window and begins it after the
// first frame, so that neither the connection nor an adb server started for
// it competes with the window for the processor.
TEST(DeviceWatcherTest, NothingIsAskedBeforeBeginAndBeginCountsOnce) {
  AdbTestServer server;
  server.Connect("0123abcd", PhoneWith("cancro", "MI 4LTE", "6.1.7"));
  auto idle = DeviceWatcher::Create(At(server.port()));
  auto stopped = DeviceWatcher::Create(At(server.port()));
  stopped->Stop();
  stopped->Begin();
  // Several of the watchers' retry periods: time enough to be asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(idle->Phones().empty());

  idle->Begin();
  idle->Begin();
  ASSERT_TRUE(WaitUntil([&] { return idle->Phones().size() == 1; }));
  EXPECT_EQ(Count(server.Requests(), "host:track-devices"), 1);
  EXPECT_TRUE(stopped->Phones().empty());
}

// Begun after the first frame, from the window thread: a watcher whose thread
// cannot be made (memory or the limit of processes ran out) must not end the
// program with its exception.
TEST(DeviceWatcherTest, AWatcherWithoutAThreadShowsNoPhonesAndMayBeBegunAgain) {
  AdbTestServer server;
  server.Connect("0123abcd", PhoneWith("cancro", "MI 4LTE", "6.1.7"));
  auto watcher = DeviceWatcher::Create(At(server.port()));
  {
    test::NoThreads none;
    EXPECT_NO_THROW(watcher->Begin());
  }
  EXPECT_TRUE(watcher->Phones().empty());
  watcher->Begin();
  EXPECT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 1; }));
}

TEST(DeviceWatcherTest, LostServerEmptiesTheListAndIsFollowedAgain) {
  auto server = std::make_unique<AdbTestServer>();
  const int port = server->port();
  server->Connect("0123abcd", PhoneWith("cancro", "MI 4LTE", "6.1.7"));
  auto watcher = DeviceWatcher::Start(At(port));
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 1; }));

  // A connection dropped is taken up again.
  server->DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return Count(server->Requests(), "host:track-devices") == 2; }));
  server->Connect("ffff0000", PhoneWith("virgo", "MI NOTE LTE", "6.1.14"));
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 2; }));

  // The server gone: nothing is known to be connected.
  server.reset();
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().empty(); }));

  // It comes back on the same port: followed again.
  AdbTestServer again(port);
  again.Connect("0123abcd", PhoneWith("cancro", "MI 4LTE", "6.1.7"));
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 1; }));
}

TEST(DeviceWatcherTest, StopEmptiesTheListAndLeavesTheTrackingConnection) {
  AdbTestServer server;
  server.Connect("0123abcd", PhoneWith("cancro", "MI 4LTE", "6.1.7"));
  auto watcher = DeviceWatcher::Start(At(server.port()));
  ASSERT_TRUE(WaitUntil([&] { return server.OpenTrackers() == 1 && watcher->Phones().size() == 1; }));
  watcher->Stop();
  EXPECT_TRUE(watcher->Phones().empty());
  // The blocked read is woken, and the server sees the connection end at its
  // next push.
  server.Connect("ffff0000", PhoneWith("virgo", "MI NOTE LTE", "6.1.14"));
  ASSERT_TRUE(WaitUntil([&] { return server.OpenTrackers() == 0; }));
  EXPECT_TRUE(watcher->Phones().empty());
}

// A server stuck in the middle of a phone's properties holds the watcher no
// longer than its time limit: the phone shows, unnamed, and phones that come
// later are shown too.
TEST(DeviceWatcherTest, PropertiesThatTrickleInDoNotHoldTheList) {
  AdbTestServer server;
  test::FakePhone stuck = PhoneWith("cancro", "MI 4LTE", "6.1.7");
  stuck.trickles = true;
  server.Connect("0123abcd", stuck);
  DeviceWatcherOptions options = At(server.port());
  options.readTimeoutMs = 300;
  auto watcher = DeviceWatcher::Start(options);
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 1; }));
  EXPECT_EQ(watcher->Phones().front().model, "");
  server.Connect("ffff0000", PhoneWith("virgo", "MI NOTE LTE", "6.1.14"));
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 2; }));
  EXPECT_EQ(watcher->Phones()[1].model, "MI NOTE LTE");
  watcher->Stop();
}

// Nothing listens: `adb start-server` is run once, pointed at the address
// followed, and never again, however often the server goes away later.
TEST(DeviceWatcherTest, StartsTheServerOnceWhenNothingListens) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kestrune-fake-adb-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path marker = folder / "runs";
  const std::filesystem::path fakeAdb = folder / "adb";
  {
    std::ofstream script(fakeAdb);
    script << "#!/bin/sh\necho \"$1 $ADB_SERVER_SOCKET\" >> '" << marker.string() << "'\n";
  }
  std::filesystem::permissions(fakeAdb, std::filesystem::perms::owner_all);
  const auto runs = [&] {
    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  const int port = test::DeadPort();
  DeviceWatcherOptions options = At(port);
  options.startServer = true;
  options.adbProgram = fakeAdb.string();
  auto watcher = DeviceWatcher::Start(options);
  const std::string once = "start-server tcp:127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(WaitUntil([&] { return runs() == once; }));

  for (int round = 0; round < 2; ++round) {
    AdbTestServer server(port);
    server.Connect("0123abcd", PhoneWith("cancro", "MI 4LTE", "6.1.7"));
    ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().size() == 1; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return watcher->Phones().empty(); }));
  EXPECT_EQ(runs(), once);
  watcher->Stop();
  std::filesystem::remove_all(folder);
}

TEST(DeviceWatcherTest, NoAdbProgramAndNoServerShowNothing) {
  DeviceWatcherOptions options = At(test::DeadPort());
  options.startServer = true;
  options.adbProgram = "kestrune-no-such-adb";
  auto watcher = DeviceWatcher::Start(options);
  EXPECT_TRUE(watcher->Phones().empty());
  watcher->Stop();
}

TEST(AdbClientTest, PropertiesOfAPhoneThatCannotBeAskedAreLeftAlone) {
  AdbTestServer server;
  test::FakePhone waiting;
  waiting.state = "unauthorized";
  server.Connect("ffff0000", waiting);
  for (const char* serial : {"ffff0000", "gone"}) {
    Phone phone;
    phone.serial = serial;
    phone.model = "kept";
    EXPECT_FALSE(adb::ReadPhoneProperties({"127.0.0.1", server.port()}, phone, 5000)) << serial;
    EXPECT_EQ(phone.model, "kept");
  }
  Phone unreachable;
  EXPECT_FALSE(adb::ReadPhoneProperties({"127.0.0.1", test::DeadPort()}, unreachable, 5000));
}

// The Debian adb client as a cross-check of the test server: it must take
// the server's answers for its own, the list and a property alike.
TEST(AdbTestServerTest, DebianAdbClientTakesItForAServer) {
  if (std::system("command -v adb >/dev/null 2>&1") != 0) GTEST_SKIP() << "adb is not installed";
  AdbTestServer server;
  server.Connect("0123abcd", PhoneWith("cancro", "MI 4LTE", "6.1.7"));
  test::FakePhone waiting;
  waiting.state = "unauthorized";
  server.Connect("ffff0000", waiting);
  const auto run = [&](const std::string& arguments) {
    const std::string command = "ADB_SERVER_SOCKET=" + server.Socket() + " timeout 20 adb " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    return std::make_pair(status, output);
  };
  const auto [listed, list] = run("devices");
  EXPECT_EQ(listed, 0) << list;
  EXPECT_NE(list.find("0123abcd\tdevice\n"), std::string::npos) << list;
  EXPECT_NE(list.find("ffff0000\tunauthorized\n"), std::string::npos) << list;
  EXPECT_EQ(server.Requests().front(), "host:version");
  const auto [asked, model] = run("-s 0123abcd shell getprop ro.product.model");
  EXPECT_EQ(asked, 0) << model;
  EXPECT_EQ(model, "MI 4LTE\n");
}

}  // namespace
}  // namespace kestrune
