// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/text.h"

// The download manager that the download window hands packages to: aria2,
// reached through its JSON-RPC endpoint on the loopback interface. The client
// has the shape of a download manager's automation object: it exists only
// while the endpoint answers, it takes tasks (AddTask) and then starts them
// (CommitTasks2), and no call reports an error.
//
// The endpoint is protected by an RPC secret. A manager this client starts
// reads its secret from a small configuration file (mode 0600, in the user's
// state folder, itself 0700) that the client writes; without a secret any
// web page could drive the manager through the user's browser, since the
// manager takes a plain cross-site POST. A manager running without a secret
// is used without one; one with a secret of its own is used only when it is
// the one in the user's own aria2 configuration. The secret of a manager
// started here goes only to a port whose listening socket belongs to it
// (FindDownloadAgent).
//
// The user's own aria2 configuration (DownloadManagerConfig::userConfigFile)
// is honoured for the endpoint: its rpc-listen-port replaces the compiled-in
// port, and its rpc-secret is used there and given to a manager started
// there. A secret only ever travels in the 0600 file, never on a command line.
//
// A manager the client starts lives on after the program ends, as a download
// manager does, so downloads continue. It listens on loopback only, saves into
// the download folder and never overwrites a file: a name already taken gets
// a number (name.1.ext). It keeps its unfinished downloads in a session file
// beside the secret file (aria2.session), reloaded when it is started again,
// so they come back under the same ids and go on from the bytes on disk.
//
// Calls block the caller: an answer is awaited for at most
// DownloadManagerConfig::answerTimeoutMs, a manager started here is waited for
// at most startTimeoutMs. Any thread; one object is used by one thread.

namespace kestrune {

// How a download is handed over: several connections to the server, so that
// a mirror holding each connection to a rate does not hold the download to
// it. Sixteen is aria2's ceiling, and the speed follows the count up to it
// (docs/benchmarks.md); a 1M piece lets a small package use them all.
inline constexpr int kSplitConnections = 16;
inline constexpr int kMaxConnectionsPerServer = 16;
inline constexpr const char* kMinSplitSize = "1M";
// The three above as aria2 options (name, value).
std::vector<std::pair<std::string, std::string>> SplitOptions();

struct DownloadManagerConfig {
  // The compiled-in port, used unless the user's aria2 configuration names
  // one: where an aria2 without a secret is looked for, and where a manager
  // started here listens if it is free.
  int rpcPort = 6800;
  // The user's own aria2 configuration; empty: $XDG_CONFIG_HOME/aria2/aria2.conf
  // (default ~/.config) if present, else ~/.aria2/aria2.conf. A missing file
  // changes nothing.
  std::string userConfigFile;
  // Where downloads are saved; empty: UserDownloadFolder().
  std::string downloadFolder;
  // Whether Create may start the manager when nothing answers.
  bool startIfMissing = true;
  // The program started; a name without "/" is looked up in PATH.
  std::string executable = "aria2c";
  // The manager's configuration file holding the RPC secret; empty:
  // DefaultSecretFile(). The session file lives in the same folder.
  std::string secretFile;
  // How often a manager started here saves its session and its control files:
  // what a manager that is killed loses at most.
  int sessionSaveIntervalSeconds = 5;
  // Appended to the command line of a manager started here (tests tie its
  // life to theirs with --stop-with-process).
  std::vector<std::string> extraArguments;
  // Told the process id of a manager started here.
  std::function<void(int pid)> started;
  int answerTimeoutMs = 2000;
  int startTimeoutMs = 3000;
};

class DownloadAgent;
class TransferStop;

// What looking for the manager came to.
struct DownloadAgentResult {
  enum class Outcome {
    Connected,     // `agent` is ready
    NotInstalled,  // it had to be started and its program is not there
    Unavailable,   // it would not start or answer: `cause` says why
  };
  Outcome outcome = Outcome::Unavailable;
  std::unique_ptr<DownloadAgent> agent;
  // Connected: the manager is one Kestrune started from its state folder
  // (found by its record there and its listening socket), not the user's.
  bool own = false;
  // Unavailable: a short text for the user, UTF-8 ("端口 6800 上没有 aria2 应答").
  std::string cause;
};

// Finds the manager, starting it if allowed and needed:
// - The user's configuration names a port: their aria2 there, with their
//   secret, used as configured without further checks; started there when
//   nothing listens.
// - Otherwise the manager Kestrune started before, found through the record
//   of its process id and port in the state folder (aria2.pid, 0600): its
//   secret is sent only after the socket listening on that port is found
//   open in that process (/proc), so a program that took the port never
//   receives it.
// - Otherwise an aria2 without a secret on config.rpcPort (probed with no
//   secret).
// - Otherwise a manager of Kestrune's own is started on config.rpcPort if
//   that is free, else on any free port, with a new random secret in the
//   0600 configuration file and its pid and port recorded; its secret, too,
//   is sent only once the listening socket is its own, and if another
//   program took the port first, it is started once more elsewhere.
// The state folder is created 0700 and the session file 0600
// (EnsurePrivateFolder, EnsurePrivateFile). Blocks as the class says, or
// until `stop` is stopped (Unavailable).
DownloadAgentResult FindDownloadAgent(const DownloadManagerConfig& config, TransferStop* stop = nullptr);

class DownloadAgent {
 public:
  // FindDownloadAgent(config).agent.
  static std::unique_ptr<DownloadAgent> Create(const DownloadManagerConfig& config);

  // Removes the tasks added but never committed.
  ~DownloadAgent();
  DownloadAgent(const DownloadAgent&) = delete;
  DownloadAgent& operator=(const DownloadAgent&) = delete;

  // Adds a download of `link` (code-page-936 text) saved as `fileName` in the
  // download folder; held until CommitTasks2. Only http and https links are
  // taken. The name is saved as MakeSafeFileName makes it (one plain name in
  // the folder, never empty: "../a.tgz" becomes "___a.tgz", "" "download").
  // The comment has no counterpart in this manager and is ignored.
  void AddTask(const Text& link, const Text& fileName, const Text& comment);
  // Starts every task added since the last commit. The argument, a commit
  // mode, is ignored: this manager has one way to start a task.
  void CommitTasks2(int mode);

  // The RPC secret this agent sends; empty when none is known. Never to be
  // logged or shown.
  const std::string& secret() const { return secret_; }
  // The port of the endpoint in use (the user's configured one, if any).
  int port() const { return port_; }
  // Where downloads are saved, absolute.
  const std::string& folder() const { return folder_; }
  // The manager's ids (gids) of the tasks the last CommitTasks2 started, in
  // the order they were added.
  const std::vector<std::string>& committed() const { return committed_; }

 private:
  friend class AgentFinder;
  DownloadAgent(const DownloadManagerConfig& config, int port, std::string secret, std::string folder);

  DownloadManagerConfig config_;
  int port_;
  std::string secret_;
  std::string folder_;
  std::vector<std::string> pending_;  // ids of tasks added, not yet committed
  std::vector<std::string> committed_;
};

// Whether the manager's program can be found (config.executable, a name
// without "/" looked up in PATH): what to tell a user the manager could not
// be had for, a missing program or one that would not start or answer.
bool DownloadManagerInstalled(const DownloadManagerConfig& config);

// StatePaths::In().aria2Config.
std::string DefaultSecretFile();

}  // namespace kestrune
