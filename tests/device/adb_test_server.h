// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback adb server speaking the host protocol, on threads of its own for
// the life of the object: host:version, host:devices, host:track-devices (a
// new list pushed on every change), host:transport:SERIAL and then
// shell:getprop [NAME]. Anything else is answered FAIL. The test connects and
// disconnects phones and sees what was asked.

namespace kestrune::test {

struct FakePhone {
  std::string state = "device";              // as adb lists it
  std::map<std::string, std::string> props;  // getprop's names and values
  // getprop answers a byte every 20 ms and never ends, as a server stuck in
  // the middle of an answer.
  bool trickles = false;
};

class AdbTestServer {
 public:
  // On `port`, or a free one when 0.
  explicit AdbTestServer(int port = 0);
  ~AdbTestServer();
  AdbTestServer(const AdbTestServer&) = delete;
  AdbTestServer& operator=(const AdbTestServer&) = delete;

  int port() const { return port_; }
  std::string Socket() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  // Adds or replaces the phone; the trackers hear of it.
  void Connect(const std::string& serial, const FakePhone& phone);
  void Disconnect(const std::string& serial);
  // Closes every open connection, as a server that goes away; new ones are
  // still taken.
  void DropConnections();

  // Requests received, in order, across connections.
  std::vector<std::string> Requests() const;
  int OpenTrackers() const;

 private:
  void Accept();
  void Serve(int fd);
  bool Transport(const std::string& serial, std::string* failure);
  std::string ListPayload() const;
  void Track(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FakePhone> phones_;  // serial order is list order
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  unsigned generation_ = 0;
  int trackers_ = 0;
  bool stopping_ = false;
};

// A getprop listing of a phone with the four properties the tool reads.
FakePhone PhoneWith(const std::string& device, const std::string& model, const std::string& incremental,
                    const std::string& release = "4.4.4");

}  // namespace kestrune::test
