// SPDX-License-Identifier: MIT
#include "download/engine/download_manager.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "download/engine/aria2_rpc.h"
#include "download/engine/file_name.h"
#include "platform/listening_socket.h"
#include "platform/private_files.h"
#include "platform/processes.h"
#include "platform/user_folders.h"
#include "text/codepage.h"
#include "web/transfer_stop.h"
#include "web/url.h"

namespace kestrune {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

Aria2Answer Call(int port, const std::string& secret, const std::string& method, json params, int timeoutMs,
                 TransferStop* stop = nullptr) {
  return CallAria2(Aria2Endpoint{port, secret, timeoutMs, stop}, Aria2Call{method, std::move(params)});
}

bool Answers(int port, const std::string& secret, int timeoutMs, bool* refused = nullptr,
             TransferStop* stop = nullptr) {
  const Aria2Answer version = Call(port, secret, "aria2.getVersion", json::array(), timeoutMs, stop);
  if (refused) *refused = version.outcome == Aria2Answer::Outcome::Refused;
  return version.ok() && version.result.is_object() && version.result.contains("version");
}

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// What the user's own aria2 configuration says about the endpoint.
struct UserEndpoint {
  std::optional<int> port;
  std::string secret;
};

std::string UserConfigFile(const DownloadManagerConfig& config) {
  if (!config.userConfigFile.empty()) return config.userConfigFile;
  std::error_code ec;
  const std::string underXdg = UserConfigFolder() + "/aria2/aria2.conf";
  if (fs::exists(underXdg, ec)) return underXdg;
  return HomeFolder() + "/.aria2/aria2.conf";
}

UserEndpoint ReadUserEndpoint(const std::string& file) {
  UserEndpoint endpoint;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string entry = Trimmed(line);
    if (entry.empty() || entry.front() == '#') continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trimmed(std::string_view(entry).substr(0, eq));
    const std::string value = Trimmed(std::string_view(entry).substr(eq + 1));
    if (key == "rpc-secret") {
      endpoint.secret = value;
    } else if (key == "rpc-listen-port") {
      char* rest = nullptr;
      const long port = std::strtol(value.c_str(), &rest, 10);
      if (!value.empty() && rest && *rest == '\0' && port > 0 && port < 65536) endpoint.port = static_cast<int>(port);
    }
  }
  return endpoint;
}

std::string ReadSecret(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  static const std::string key = "rpc-secret=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

std::string NewSecret() {
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += digits[random() & 15u];
  return secret;
}

// Writes a small file of the state folder atomically, readable by the user
// only: the manager's configuration or the record of the manager started.
bool WritePrivateFile(const std::string& file, const std::string& content) {
  const fs::path path(file);
  if (path.has_parent_path() && !EnsurePrivateFolder(path.parent_path().string())) return false;
  if (const std::error_code error = WriteAtomically(file, content)) {
    errno = error.value();
    return false;
  }
  return true;
}

// The manager Kestrune started last, so that a later start finds it again
// and can tell it from a program that took its port.
struct StartedRecord {
  int pid = 0;
  int port = 0;
};

std::optional<StartedRecord> ReadRecord(const std::string& file) {
  std::ifstream in(file);
  StartedRecord record;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("pid=", 0) == 0) record.pid = std::atoi(line.c_str() + 4);
    if (line.rfind("port=", 0) == 0) record.port = std::atoi(line.c_str() + 5);
  }
  if (record.pid <= 0 || record.port <= 0 || record.port > 65535) return std::nullopt;
  return record;
}

bool WriteRecord(const std::string& file, const StartedRecord& record) {
  return WritePrivateFile(file, "pid=" + std::to_string(record.pid) + "\nport=" + std::to_string(record.port) + "\n");
}

// Binds 127.0.0.1:`port` (0: any) for a moment; the port bound, or 0 when
// it is taken.
int FreeLoopbackPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    bound = ntohs(address.sin_port);
  ::close(fd);
  return bound;
}

std::string WithReason(const std::string& what, int error) {
  return what + "（" + std::generic_category().message(error) + "）";
}

}  // namespace

bool DownloadManagerInstalled(const DownloadManagerConfig& config) {
  return !FindExecutable(config.executable).empty();
}

std::string DefaultSecretFile() { return StatePaths::In().aria2Config; }

DownloadAgent::DownloadAgent(const DownloadManagerConfig& config, int port, std::string secret, std::string folder)
    : config_(config), port_(port), secret_(std::move(secret)), folder_(std::move(folder)) {}

std::unique_ptr<DownloadAgent> DownloadAgent::Create(const DownloadManagerConfig& config) {
  return FindDownloadAgent(config).agent;
}

// The steps of FindDownloadAgent, with what they share.
class AgentFinder {
 public:
  AgentFinder(const DownloadManagerConfig& config, TransferStop* stop)
      : config_(config),
        stop_(stop),
        folder_(config.downloadFolder.empty() ? UserDownloadFolder() : config.downloadFolder),
        secretFile_(config.secretFile.empty() ? DefaultSecretFile() : config.secretFile),
        stateFolder_(fs::path(secretFile_).parent_path().string()),
        recordFile_(StatePaths::In(stateFolder_).aria2Record),
        user_(ReadUserEndpoint(UserConfigFile(config))) {}

  DownloadAgentResult Find() {
    if (user_.port) return FindUsers(*user_.port);
    // Kestrune's own, found again by its record; only then does our secret
    // go to the port.
    if (std::optional<StartedRecord> record = ReadRecord(recordFile_); record && Ours(*record)) {
      if (Answers(record->port, ReadSecret(secretFile_), config_.answerTimeoutMs, nullptr, stop_))
        return Connected(record->port, ReadSecret(secretFile_), true);
    }
    // An aria2 without a secret on the configured port: anyone may drive it
    // anyway, and nothing secret is sent to find out.
    bool refused = false;
    if (Answers(config_.rpcPort, "", config_.answerTimeoutMs, &refused, stop_))
      return Connected(config_.rpcPort, "", false);
    if (!config_.startIfMissing)
      return Unavailable(refused ? "端口 " + std::to_string(config_.rpcPort) + " 上没有 aria2 应答"
                                 : "端口 " + std::to_string(config_.rpcPort) + " 上的程序不是可用的 aria2");
    // Our own on a port found free: the configured one if it is, else any.
    int port = FreeLoopbackPort(config_.rpcPort);
    if (!port) port = FreeLoopbackPort(0);
    DownloadAgentResult started = Start(port, NewSecret(), true);
    // A program that took the port in the meantime: once more, elsewhere.
    if (started.outcome == DownloadAgentResult::Outcome::Unavailable && portTaken_)
      started = Start(FreeLoopbackPort(0), NewSecret(), true);
    return started;
  }

 private:
  // The user's own aria2 on the port their configuration names, used as
  // configured, with their secret; started there with it when nothing
  // listens.
  DownloadAgentResult FindUsers(int port) {
    bool refused = false;
    if (Answers(port, user_.secret, config_.answerTimeoutMs, &refused, stop_))
      return Connected(port, user_.secret, Ours(port));
    // One started here earlier with a secret of ours.
    if (!refused && user_.secret.empty() && Ours(port)) {
      const std::string ours = ReadSecret(secretFile_);
      if (Answers(port, ours, config_.answerTimeoutMs, nullptr, stop_)) return Connected(port, ours, true);
    }
    if (!refused) return Unavailable("端口 " + std::to_string(port) + " 上的程序不接受 aria2.conf 中的 rpc-secret");
    if (!config_.startIfMissing) return Unavailable("端口 " + std::to_string(port) + " 上没有 aria2 应答");
    return Start(port, user_.secret.empty() ? NewSecret() : user_.secret, false);
  }

  bool Ours(const StartedRecord& record) const {
    return PortListenedOnlyBy(record.pid, record.port) && RunsWith(record.pid, "--conf-path=" + secretFile_);
  }
  bool Ours(int port) const {
    const std::optional<StartedRecord> record = ReadRecord(recordFile_);
    return record && record->port == port && Ours(*record);
  }

  DownloadAgentResult Start(int port, const std::string& secret, bool movable) {
    portTaken_ = false;
    if (port <= 0) return Unavailable("找不到空闲的端口");
    const std::string executable = FindExecutable(config_.executable);
    if (executable.empty()) return {DownloadAgentResult::Outcome::NotInstalled, nullptr, false, {}};
    if (!EnsurePrivateFolder(stateFolder_) || !WritePrivateFile(secretFile_, "rpc-secret=" + secret + "\n"))
      return Unavailable(WithReason("无法写入状态文件夹 " + stateFolder_, errno));
    const std::string session = StatePaths::In(stateFolder_).aria2Session;
    // aria2 refuses to start with an input file that does not exist.
    if (!EnsurePrivateFile(session)) return Unavailable(WithReason("无法写入 " + session, errno));
    const std::string interval = std::to_string(config_.sessionSaveIntervalSeconds);
    std::vector<std::string> arguments = {
        executable, "--enable-rpc=true", "--rpc-listen-all=false", "--rpc-listen-port=" + std::to_string(port),
        "--conf-path=" + secretFile_, "--dir=" + folder_, "--quiet=true", "--auto-file-renaming=true",
        "--allow-overwrite=false", "--input-file=" + session, "--save-session=" + session,
        // What it reloads from its session waits, so that nothing runs that
        // the list does not show: Kestrune drops the rest and starts the others.
        "--pause=true", "--save-session-interval=" + interval,
        // The control files too, or a manager killed would resume from where
        // it last saved them, a minute back by default.
        "--auto-save-interval=" + interval,
        // Whatever reaches it is saved as it comes, never read as a list of
        // further files to fetch under names of the server's choosing.
        "--follow-metalink=false", "--follow-torrent=false",
        // No --continue: the control files resume the unfinished downloads
        // without it, and with it a user's file of the same name would be
        // taken for a download begun and written over.
    };
    arguments.insert(arguments.end(), config_.extraArguments.begin(), config_.extraArguments.end());
    const int pid = SpawnDetached(arguments);
    if (pid <= 0) return Unavailable("无法启动 aria2");
    if (config_.started) config_.started(pid);
    if (!WriteRecord(recordFile_, {pid, port})) {
      ::kill(pid, SIGTERM);
      return Unavailable(WithReason("无法写入状态文件夹 " + stateFolder_, errno));
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.startTimeoutMs);
    for (;;) {
      // The secret goes only to a port whose listener is the manager just
      // started.
      if (PortListenedOnlyBy(pid, port) && Answers(port, secret, config_.answerTimeoutMs, nullptr, stop_))
        return Connected(port, secret, true);
      if (ProcessGone(pid)) {
        portTaken_ = movable && !FreeLoopbackPort(port);
        return Unavailable(portTaken_ ? "端口 " + std::to_string(port) + " 已被其他程序占用" : "aria2 启动后退出了");
      }
      // The program ends: the manager started goes on, and is found again by
      // its record at the next start.
      if (stop_ != nullptr && stop_->Stopped()) return Unavailable("程序正在退出");
      if (std::chrono::steady_clock::now() >= end) {
        // Started but never answering: of no use to anyone, so it goes.
        ::kill(pid, SIGTERM);
        return Unavailable("aria2 启动后没有应答");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  DownloadAgentResult Connected(int port, std::string secret, bool own) const {
    return {DownloadAgentResult::Outcome::Connected,
            std::unique_ptr<DownloadAgent>(new DownloadAgent(config_, port, std::move(secret), folder_)),
            own,
            {}};
  }
  static DownloadAgentResult Unavailable(std::string cause) {
    return {DownloadAgentResult::Outcome::Unavailable, nullptr, false, std::move(cause)};
  }

  const DownloadManagerConfig& config_;
  TransferStop* const stop_;
  const std::string folder_;
  const std::string secretFile_;
  const std::string stateFolder_;
  const std::string recordFile_;
  const UserEndpoint user_;
  bool portTaken_ = false;
};

DownloadAgentResult FindDownloadAgent(const DownloadManagerConfig& config, TransferStop* stop) {
  return AgentFinder(config, stop).Find();
}

DownloadAgent::~DownloadAgent() {
  for (const std::string& id : pending_)
    Call(port_, secret_, "aria2.remove", json::array({id}), config_.answerTimeoutMs);
}

void DownloadAgent::AddTask(const Text& link, const Text& fileName, const Text& /*comment*/) {
  // The manager fetches whatever it is given, local files included; only
  // web links are handed over.
  if (!HasWebScheme(link)) return;
  json options = {
      {"dir", folder_},
      {"pause", "true"},
      {"auto-file-renaming", "true"},
      {"allow-overwrite", "false"},
      // A manager told to continue by its owner would write on from the end
      // of a user's file of the same name.
      {"continue", "false"},
      // The manager may be the user's own, started without our options.
      {"follow-metalink", "false"},
      {"follow-torrent", "false"},
  };
  for (const auto& [key, value] : SplitOptions()) options[key] = value;
  // aria2 expands ${...} in `out` and takes "/" as a folder: it gets only a
  // plain name, whoever chose it.
  options["out"] = MakeSafeFileName(AnsiToUtf8(fileName)).name;
  const Aria2Answer id = Call(port_, secret_, "aria2.addUri", json::array({json::array({AnsiToUtf8(link)}), options}),
                              config_.answerTimeoutMs);
  if (id.ok() && id.result.is_string()) pending_.push_back(id.result.get<std::string>());
}

void DownloadAgent::CommitTasks2(int /*mode*/) {
  committed_.clear();
  for (const std::string& id : pending_)
    if (Call(port_, secret_, "aria2.unpause", json::array({id}), config_.answerTimeoutMs).ok())
      committed_.push_back(id);
  pending_.clear();
}

std::vector<std::pair<std::string, std::string>> SplitOptions() {
  return {{"split", std::to_string(kSplitConnections)},
          {"max-connection-per-server", std::to_string(kMaxConnectionsPerServer)},
          {"min-split-size", kMinSplitSize}};
}

}  // namespace kestrune
