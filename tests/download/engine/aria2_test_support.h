// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "support/temp_folder.h"

extern char** environ;

// Hermetic download-manager fixtures: a temporary folder, an aria2c of the
// test's own on a free loopback port that ends with the test process, and a
// raw JSON-RPC call to look at its task lists.

namespace kestrune::test {

// Waits until `path` holds exactly `content` and aria2 has let go of it.
inline bool WaitForDownload(const std::string& path, const std::string& content, int timeoutMs = 15000) {
  return WaitUntil(
      [&] {
        std::error_code ec;
        return ReadFile(path) == content && !std::filesystem::exists(path + ".aria2", ec);
      },
      timeoutMs);
}

// One JSON-RPC call as any local program could make it; the whole reply.
inline nlohmann::json RawRpc(int port, const std::string& method, nlohmann::json params = nlohmann::json::array()) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  const std::string body =
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", "t"}, {"method", method}, {"params", std::move(params)}}.dump();
  auto answer = client.Post("/jsonrpc", body, "application/json");
  if (!answer) return nullptr;
  return nlohmann::json::parse(answer->body, nullptr, false);
}

// Every task the manager knows, waiting, active or stopped, as
// [{"gid","status"}...]; `secret` when it has one.
inline nlohmann::json AllTasks(int port, const std::string& secret = "") {
  nlohmann::json all = nlohmann::json::array();
  auto ask = [&](const std::string& method, nlohmann::json params) {
    if (!secret.empty()) params.insert(params.begin(), "token:" + secret);
    nlohmann::json reply = RawRpc(port, method, std::move(params));
    if (reply.is_object() && reply.contains("result"))
      for (auto& task : reply["result"]) all.push_back(task);
  };
  const nlohmann::json keys = {"gid", "status", "files"};
  ask("aria2.tellActive", nlohmann::json::array({keys}));
  ask("aria2.tellWaiting", nlohmann::json::array({0, 100, keys}));
  ask("aria2.tellStopped", nlohmann::json::array({0, 100, keys}));
  return all;
}

// The environment without proxy variables, as the manager must see it.
inline std::vector<std::string> EnvironmentWithoutProxies() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("proxy") == std::string::npos) env.push_back(entry);
  }
  return env;
}

// An aria2c of the test's own on a free loopback port, saving into `folder`,
// killed when the object goes and in any case ending with the test process.
class Aria2Process {
 public:
  explicit Aria2Process(const std::string& folder, int port = 0, const std::string& secret = "",
                        const std::vector<std::string>& extraArguments = {})
      : port_(port ? port : DeadPort()) {
    std::vector<std::string> args = {"aria2c",
                                     "--enable-rpc=true",
                                     "--rpc-listen-all=false",
                                     "--rpc-listen-port=" + std::to_string(port_),
                                     "--dir=" + folder,
                                     "--no-conf=true",
                                     "--quiet=true",
                                     "--stop-with-process=" + std::to_string(::getpid())};
    if (!secret.empty()) args.push_back("--rpc-secret=" + secret);
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = EnvironmentWithoutProxies();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, "aria2c", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    const std::string token = secret.empty() ? "" : "token:" + secret;
    answering_ = pid_ > 0 && WaitUntil([&] {
                   nlohmann::json params = nlohmann::json::array();
                   if (!token.empty()) params.push_back(token);
                   nlohmann::json reply = RawRpc(port_, "aria2.getVersion", params);
                   return reply.is_object() && reply.contains("result");
                 });
  }
  ~Aria2Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Aria2Process(const Aria2Process&) = delete;
  Aria2Process& operator=(const Aria2Process&) = delete;

  int port() const { return port_; }
  bool answering() const { return answering_; }

 private:
  int port_;
  pid_t pid_ = -1;
  bool answering_ = false;
};

// Kills a manager that the client under test started (it is not our child).
inline bool ProcessEnded(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline void KillStarted(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  WaitUntil([pid] { return ProcessEnded(pid); });
}

// Serves `body` at `path` of `server` as a package server does: with its
// length, honouring Range requests, at most `bytesPerSecond` a connection (0:
// as fast as it goes). The requests, Range headers included, are recorded by
// the server. Returns at once; a transfer under way ends when `stop` is set.
inline void ServePackage(LoopbackServer& server, const std::string& path, std::shared_ptr<const std::string> body,
                         std::size_t bytesPerSecond = 0,
                         std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false)) {
  server.server().Get(path, [body, bytesPerSecond, stop](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [body, bytesPerSecond, stop](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          constexpr std::size_t kChunk = std::size_t{16} * 1024;
          const std::size_t n = std::min(length, kChunk);
          if (*stop || !sink.write(body->data() + offset, n)) return false;
          if (bytesPerSecond) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / bytesPerSecond));
          return true;
        });
  });
}

// A metalink document, as a hostile server answers a package link with:
// each of `names` to be fetched from `url`.
inline std::string Metalink(const std::vector<std::string>& names, const std::string& url) {
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
  for (const std::string& name : names) document += " <file name=\"" + name + "\"><url>" + url + "</url></file>\n";
  return document + "</metalink>\n";
}

}  // namespace kestrune::test
