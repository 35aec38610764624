// SPDX-License-Identifier: MIT
#pragma once

// What the background checks' tests share: a toolkit that counts what it is
// asked, a fake net-disk service on loopback, and the fixture that wires the
// checks to them.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/main_window.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "app/shared_state.h"
#include "support/loopback_server.h"
#include "support/memory_toolkit.h"
#include "text/codepage.h"
#include "text/text.h"

namespace kestrune {
namespace background_test_support {

using test::LoopbackServer;
using test::MemoryToolkit;
using test::RecordedRequest;
using test::WaitUntil;
using ::testing::IsEmpty;

constexpr const char* kMain = names::kMainWindow;
constexpr const char kListPagePath[] = "/list-169-1-18-21-1-2";

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_FIXTURE_DIR) + "/background/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The in-memory toolkit, counting the workers it started and the runs it was
// asked to make on the window thread.
class CountingToolkit : public MemoryToolkit {
 public:
  void StartThread(Routine routine) override {
    ++started;
    MemoryToolkit::StartThread(std::move(routine));
  }
  bool RunOnWindowThread(const Routine& fn) override {
    ++windowRuns;
    return MemoryToolkit::RunOnWindowThread(fn);
  }
  std::atomic<int> started{0};
  std::atomic<int> windowRuns{0};
};

// A loopback fake of the net-disk service: the author's configuration page,
// the folder listing (GET) and the file list (POST) on the same address, the
// promotional page, and the ROM list page of 按钮1 on the catalogue address.
class NetDiskFake {
 public:
  NetDiskFake() {
    httplib::Server& s = server_.server();
    s.Get("/config", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, config_, res); });
    s.Get("/listing", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, folders_, res); });
    s.Post("/listing", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        fileListAsked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holdFileList_; });
      }
      Serve(req, files_, res);
    });
    s.Get(kListPagePath, [this](const httplib::Request& req, httplib::Response& res) {
      Text page = ReadFixture("list_page.html");
      Serve(req, page, res);
    });
    server_.Start();
  }
  ~NetDiskFake() {
    ReleaseFileList();
    server_.Stop();
  }

  std::string Url(const std::string& path = "") const { return server_.Url(path); }
  Text LinkPrefix() const { return Url("/d"); }

  void SetConfig(Text page) { Set(config_, std::move(page)); }
  void SetFolders(Text page) { Set(folders_, std::move(page)); }
  void SetFiles(Text page) { Set(files_, std::move(page)); }

  // A page of the author's with the given text and the hidden frame that
  // names the listing address.
  Text ConfigPage(const Text& body) const {
    return Ansi("<html><head><title>网盘分享</title></head><body><div class=\"share\">") + body +
           "</div>\r\n<iframe src=\"" + Url("/listing") + "\" style=\"display:none;\"></iframe></body></html>";
  }
  static Text Entry(std::string_view utf8Fields) { return Ansi("配5【") + Ansi(utf8Fields) + Ansi("】"); }

  // Folder titles (UTF-8) and ids, in listing order.
  static Text FolderListing(const std::vector<std::pair<std::string, std::string>>& folders) {
    Text html = "<ul class='tree'>";
    for (const auto& [title, id] : folders)
      html += "<li><a href='javascript:;' class='dir'>" + Ansi(title) +
              "</a><label>(3)</label><ul style='display:none;' id='ZMm_" + id + "' ></ul></li>\r\n";
    return html + "</ul>";
  }
  // Links: the rest of each file link after the prefix.
  Text FileList(const std::vector<std::string>& rests) const {
    Text html = "<ul class='files'>";
    for (const auto& rest : rests)
      html += "<li><a href='" + LinkPrefix() + rest + "' title='" + rest + "' target='_blank'>file</a></li>\r\n";
    return html + "</ul>";
  }

  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> found;
    for (const auto& r : requests_)
      if (r.method == method && r.path == path) found.push_back(r);
    return found;
  }
  std::size_t Count(const std::string& method, const std::string& path) const { return Requests(method, path).size(); }

  // Makes the file-list request wait until ReleaseFileList.
  void HoldFileList() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdFileList_ = true;
  }
  void ReleaseFileList() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdFileList_ = false;
    changed_.notify_all();
  }
  bool WaitForFileListRequest() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return fileListAsked_; });
  }

 private:
  void Set(Text& page, Text value) {
    std::lock_guard<std::mutex> lock(mutex_);
    page = std::move(value);
  }
  // Records the request before answering it: the server's own log is written
  // only after the client has its answer.
  void Serve(const httplib::Request& req, const Text& page, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    Text body;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(r));
      body = page;
    }
    res.set_content(body, "text/html");
  }

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::condition_variable changed_;
  Text config_, folders_, files_;
  bool holdFileList_ = false;
  bool fileListAsked_ = false;
};

class BackgroundChecksTest : public ::testing::Test {
 protected:
  BackgroundChecksTest() {
    disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("2.0|Folder|kestrune|Notes: 1. 2. 3.|否")));
    disk.SetFolders(NetDiskFake::FolderListing({{"Tools", "111"}, {"Folder", "222"}, {"Other", "333"}}));
    disk.SetFiles(disk.FileList({"l/readme.txt", "l/kestrune-2.0.zip", "l/kestrune-1.9.zip"}));
    options.firstRetryPause = std::chrono::milliseconds(20);
    options.maxRetryPause = std::chrono::milliseconds(160);
    options.readerTimeoutMs = 5000;
  }

  void TearDown() override {
    // No worker may outlive the test: the clean-up ends every task.
    disk.ReleaseFileList();
    toolkit->ExitProgram(0);
    EXPECT_TRUE(toolkit->WaitForThreads(10000));
  }

  AppContext Context() {
    AppContext ctx{toolkit, state, Endpoints{}};
    ctx.endpoints.configPageUrl = configPageUrl ? *configPageUrl : disk.Url("/config");
    ctx.endpoints.netDiskLinkPrefix = linkPrefix ? *linkPrefix : disk.LinkPrefix();
    ctx.endpoints.promoPageUrl = disk.Url("/promo");
    ctx.endpoints.catalogueBaseUrl = disk.Url();
    ctx.endpoints.startDownloadManager = false;
    return ctx;
  }

  // What start-up and MainWindow's created handler do, then the tick of 时钟1.
  void Start(const Text& localVersion = "2.0") {
    toolkit->DefineWindow(MainWindowDefinition());
    toolkit->SetCleanup([s = state] { ReleaseSharedState(*s); });
    InstallBackgroundChecks(Context(), options);
    toolkit->LoadWindow(kMain, false);
    state->LocalVersion = localVersion;
    toolkit->SetProperty(kMain, main_window::kStartTimer, Property::TimerPeriod, 3000);
    toolkit->AdvanceTime(3000);
  }
  void RunChain(const Text& localVersion = "2.0") {
    Start(localVersion);
    ASSERT_TRUE(toolkit->WaitForThreads(20000));
  }

  Text Panel1() const { return toolkit->StatusText(kMain, main_window::kStatusBar, 1); }
  int Int(const char* control, Property p) const { return toolkit->GetInt(kMain, control, p); }
  Text Address(const char* control) const { return toolkit->GetText(kMain, control, Property::Address); }

  NetDiskFake disk;
  std::shared_ptr<CountingToolkit> toolkit = std::make_shared<CountingToolkit>();
  std::shared_ptr<SharedState> state = CreateSharedState();
  BackgroundOptions options;
  std::optional<Text> configPageUrl;
  std::optional<Text> linkPrefix;
};

// --- the configuration entry ---

}  // namespace background_test_support
}  // namespace kestrune
