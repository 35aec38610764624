// SPDX-License-Identifier: MIT
// The Qt toolkit: requests from workers, the end of the program, and the web
// browser controls.
#include "app/qt/qt_toolkit_testing.h"

#include "qt_toolkit_test_support.h"
#include "support/no_threads.h"

namespace kestrune {
namespace {

using namespace qt_toolkit_test_support;

// ---- Threads ----

TEST_F(QtToolkitTest, EveryOperationWorksFromAWorker) {
  // Incremented by the button handler, which the click inside RunOnWindowThread triggers; it is
  // read only after OnWorker returns.
  int clicks = 0;
  tk->SetHandler(kWindow, kButton, Event::Clicked, [&] { ++clicks; });
  Text caption, edit, status;
  int left = 0, period = 0;
  bool ranOnWindowThread = false, isWindowThread = true;
  std::atomic<bool> startedFromWorker{false};
  // Everything in this block runs off the window thread, as isWindowThread confirms, so each
  // toolkit call here is a request from a worker.
  ASSERT_TRUE(OnWorker([&] {
    isWindowThread = tk->IsWindowThread();
    tk->LoadWindow(kWindow, false);
    tk->SetProperty(kWindow, kLabel, Property::Caption, Ansi("来自工作线程"));
    caption = tk->GetText(kWindow, kLabel, Property::Caption);
    // The CR LF pair is expected back unchanged further down.
    tk->SetProperty(kWindow, kEditBox, Property::Text, Text("a\r\nb"));
    edit = tk->GetText(kWindow, kEditBox, Property::Text);
    // The value read back is not -40000: the test expects -32627 below.
    tk->SetProperty(kWindow, kLabel, Property::Left, -40000);
    left = tk->GetInt(kWindow, kLabel, Property::Left);
    tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, 1500);
    period = tk->GetInt(kWindow, kTimer, Property::TimerPeriod);
    tk->SetStatusText(kWindow, kStatusBar, 1, Ansi("当前是最新版本！"));
    // Reads panel 1, the second panel, which holds the text just set.
    status = Testing(tk).StatusText(kWindow, kStatusBar, 1);
    tk->SetClipboardText(Text("copied"));
    tk->OpenUrl(Text("http://example.test/"));
    tk->ProcessEvents();  // a worker has no events of its own: returns at once
    // Runs on the window thread; the click there fires the Clicked handler once.
    tk->RunOnWindowThread([&] {
      ranOnWindowThread = tk->IsWindowThread();
      test::Click(qobject_cast<QPushButton*>(Testing(tk).ControlWidget(kWindow, kButton)));
    });
    // Prepares the answer so that ShowMessage returns Yes without a box waiting for a person.
    Testing(tk).SetNextMessageAnswer(MessageAnswer::Yes);
    EXPECT_EQ(tk->ShowMessage(Text("q"), MessageStyle::QuestionYesNo, Text("t")), MessageAnswer::Yes);
    // The thread started here may run after OnWorker returns, hence the poll on startedFromWorker
    // below.
    tk->StartThread([&] { startedFromWorker = true; });
    // Closing may complete after the worker is done, which is why IsOpen is polled at the end.
    tk->DestroyWindow(kWindow);
  }));
  EXPECT_TRUE(PumpUntil([&] { return startedFromWorker.load(); }));
  EXPECT_FALSE(isWindowThread);
  EXPECT_EQ(caption, Ansi("来自工作线程"));
  EXPECT_EQ(edit, "a\r\nb");
  EXPECT_EQ(left, -32627);
  EXPECT_EQ(period, 1500);
  EXPECT_EQ(status, Ansi("当前是最新版本！"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("copied"));
  // The URL opener may be reached after OnWorker returns, so its list is polled rather than read
  // once.
  EXPECT_TRUE(PumpUntil([&] { return Opened().size() == 1; }));
  EXPECT_TRUE(ranOnWindowThread);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(PumpUntil([&] { return !Testing(tk).IsOpen(kWindow); }));
}

TEST_F(QtToolkitTest, WorkerAskingWithoutPauseLeavesTheWindowThreadItsEvents) {
  std::atomic<int> ticks{0};
  // Each tick is counted; at a 10 ms period, ten ticks show that the window thread still handles
  // its own events.
  tk->SetHandler(kWindow, kTimer, Event::Tick, [&] { ++ticks; });
  tk->LoadWindow(kWindow, false);
  tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, 10);
  std::atomic<bool> stop{false};
  std::atomic<long> asked{0};
  // Asks the window thread in a tight loop, with no pause between requests.
  std::thread worker([&] {
    while (!stop) {
      tk->GetProperty(kWindow, kLabel, Property::Caption);
      ++asked;
    }
  });
  // Both counts must grow: the requests are served, and the timer still fires between them.
  EXPECT_TRUE(PumpUntil([&] { return ticks >= 10 && asked >= 100; }));
  stop = true;
  EXPECT_TRUE(OnWorker([&] { worker.join(); }));  // its last request needs the window thread
}

TEST_F(QtToolkitTest, RunOnWindowThreadRunsDirectlyOnTheWindowThread) {
  bool ran = false;
  // Called on the window thread itself, the routine runs before the call returns, and the call
  // returns true.
  EXPECT_TRUE(tk->RunOnWindowThread([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(QtToolkitTest, StartThreadRunsTheRoutineOnANewThread) {
  std::promise<std::thread::id> id;
  // The routine records its own thread id.
  tk->StartThread([&] { id.set_value(std::this_thread::get_id()); });
  auto future = id.get_future();
  // Polls with a zero wait so the window thread keeps pumping while the new thread runs.
  ASSERT_TRUE(PumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // A different id proves the routine did not run on the calling thread.
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

// ---- A thread that cannot be made ----

// The window thread waits for work that never began: every window stays
// still under a busy pointer for good.
TEST_F(QtToolkitTest, AWaitWhoseWorkerCannotBeMadeStillDoesTheWorkAndReturns) {
  tk->LoadWindow(kWindow, false);
  // A wait that never ends is ended with the program, so that the test
  // fails rather than holding the suite.
  std::promise<void> returned;
  // Holds its own copy of the shared toolkit pointer so the pointer stays valid for the watchdog;
  // after 10 seconds without the signal, it ends the program.
  std::thread watchdog([tk = tk, over = returned.get_future()] {
    if (over.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) tk->ExitProgram(0);
  });
  bool ran = false, finished = false;
  {
    // While this guard lives, no new thread can be made, so the work has no worker to run on.
    test::NoThreads none;
    finished = tk->AwaitOffWindowThread([&] { ran = true; });
  }
  // Signals before joining, so the watchdog wakes at once instead of waiting out its 10 seconds.
  returned.set_value();
  watchdog.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(ran);
  // No busy pointer is left behind once the wait returns.
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(Testing(tk).RunningThreads(), 0);
  // Zero cleanups shows that the watchdog never had to end the program.
  EXPECT_EQ(cleanups, 0);
}

// ---- The end ----

TEST_F(QtToolkitTest, ClosingTheLastWindowEndsTheLoopWithCodeZero) {
  tk->LoadWindow(kWindow, false);
  // A zero-delay timer fires only once RunMessageLoop is pumping, and it closes the only loaded
  // window.
  QTimer::singleShot(0, [&] { Testing(tk).WindowWidget(kWindow)->close(); });
  EXPECT_EQ(tk->RunMessageLoop(), 0);
  // The end ran the cleanup exactly once.
  EXPECT_EQ(cleanups, 1);
  tk->ExitProgram(3);  // a second end does nothing
  EXPECT_EQ(cleanups, 1);
  // The code stays 0 from the first end, not 3.
  EXPECT_EQ(Testing(tk).ExitCode(), 0);
}

TEST_F(QtToolkitTest, ExitFromAWorkerIsCarriedOutByTheWindowThread) {
  tk->LoadWindow(kWindow, false);
  // Records which thread the cleanup ran on.
  std::promise<bool> cleanupOnWindowThread;
  tk->SetCleanup([&] {
    ++cleanups;
    cleanupOnWindowThread.set_value(tk->IsWindowThread());
  });
  std::atomic<bool> afterwardsEmpty{false};
  tk->StartThread([&] {
    // Asked from a worker; the window thread carries out the end, and RunMessageLoop returns 5.
    tk->ExitProgram(5);
    tk->ExitProgram(6);  // the first exit counts
    // The end has begun: everything answers empty at once.
    afterwardsEmpty = tk->GetText(kWindow, kLabel, Property::Caption).empty() &&
                      tk->ShowMessage(Text("q"), MessageStyle::QuestionYesNo, Text("t")) == MessageAnswer::Closed &&
                      !tk->RunOnWindowThread([] {});
  });
  EXPECT_EQ(tk->RunMessageLoop(), 5);
  EXPECT_EQ(cleanups, 1);
  // The value is already set, since the cleanup ran before RunMessageLoop returned.
  EXPECT_TRUE(cleanupOnWindowThread.get_future().get());
  // Waits for the worker to finish so that afterwardsEmpty holds its final value.
  EXPECT_TRUE(PumpUntil([&] { return Testing(tk).RunningThreads() == 0; }));
  EXPECT_TRUE(afterwardsEmpty);
}

TEST_F(QtToolkitTest, WorkerWaitingOnAQuestionIsAnsweredWhenTheProgramEnds) {
  tk->LoadWindow(kWindow, false);
  // Starts at Yes so that Closed can only come from the end answering the question.
  std::atomic<MessageAnswer> answer{MessageAnswer::Yes};
  // No answer is prepared, so a real message box shows and the worker blocks on it.
  tk->StartThread([&] { answer = tk->ShowMessage(Text("q"), MessageStyle::QuestionYesNo, Text("t")); });
  QTimer::singleShot(0, [&] {
    // Closes the window only once the box is showing, so the question is surely pending when the
    // end comes.
    ASSERT_TRUE(PumpUntil([] { return VisibleMessageBox() != nullptr; }));
    Testing(tk).WindowWidget(kWindow)->close();
  });
  EXPECT_EQ(tk->RunMessageLoop(), 0);
  EXPECT_TRUE(PumpUntil([&] { return Testing(tk).RunningThreads() == 0; }));
  EXPECT_EQ(answer, MessageAnswer::Closed);
  // The end also removed the box.
  EXPECT_EQ(VisibleMessageBox(), nullptr);
}

TEST_F(QtToolkitTest, WorkerBlockedOnTheWindowThreadIsReleasedByTheEnd) {
  tk->LoadWindow(kWindow, false);
  // calling is set just before the request, so the window thread knows the worker has reached it.
  std::atomic<bool> calling{false}, returned{false};
  Text caption = "unset";
  std::thread worker([&] {
    calling = true;
    caption = tk->GetText(kWindow, kLabel, Property::Caption);
    returned = true;
  });
  // The window thread serves nothing until the end: the request may or may
  // not be queued by then, and is answered empty either way.
  while (!calling) std::this_thread::yield();
  // Ended from the window thread while the worker may be waiting on it.
  tk->ExitProgram(0);
  EXPECT_TRUE(PumpUntil([&] { return returned.load(); }));
  worker.join();
  // Either answer is accepted: empty if the end came first, or the label's text if the request was
  // served before it.
  EXPECT_TRUE(caption.empty() || caption == Ansi("标签文字"));
  bool ran = false;
  // After the end, no routine runs and the call returns false.
  EXPECT_FALSE(tk->RunOnWindowThread([&] { ran = true; }));
  EXPECT_FALSE(ran);
  tk->StartThread([&] { ran = true; });
  // A thread asked for after the end is not started.
  EXPECT_EQ(Testing(tk).RunningThreads(), 0);
  // The single ExitProgram ran the cleanup once.
  EXPECT_EQ(cleanups, 1);
}

// ---- Web browser controls ----

class BrowserTest : public QtToolkitTest {
 protected:
  void SetUp() override {
    QtToolkitTest::SetUp();
    // Uses a folder per process, emptied first, so leftovers from an earlier run cannot satisfy
    // the file checks.
    folder = std::filesystem::temp_directory_path() / ("kestrune-browser-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    Testing(tk).SetDownloadFolder(folder.string());
    server.Page("/page", "<html>page</html>", "text/html");
    server.server().Get("/update", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"kestrune-update.exe\"");
      // Ten bytes with an embedded zero, kept by giving the length explicitly.
      res.set_content(std::string("MZ\0\1binary", 10), "application/octet-stream");
    });
    // A connection that breaks off after the first part of the file.
    for (const bool chunked : {false, true}) {
      server.server().Get(
          chunked ? "/cut-chunked" : "/cut", [chunked](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"kestrune-update.exe\"");
            // The first call writes the 13 bytes of the first part and returns true; the next
            // call, at offset 13, writes nothing and returns false, which stops the response
            // short.
            const auto half = [](std::size_t offset, httplib::DataSink& sink) {
              if (offset == 0) sink.write("MZ-first-half", 13);
              return offset == 0;
            };
            // The chunked route gives no length; the other announces 1000 bytes, of which only 13
            // ever arrive.
            if (chunked)
              res.set_chunked_content_provider("application/octet-stream", half);
            else
              res.set_content_provider(
                  1000, "application/octet-stream",
                  [half](std::size_t offset, std::size_t, httplib::DataSink& sink) { return half(offset, sink); });
          });
    }
    server.Start();
    // The browser control exists only once the test window is loaded.
    tk->LoadWindow(kWindow, false);
  }
  void TearDown() override {
    // The toolkit ends first, so nothing is still writing into the folder when it is removed.
    QtToolkitTest::TearDown();
    std::filesystem::remove_all(folder);
  }

  // Sets the address, then polls until the control leaves Loading, and returns the last state
  // seen.
  BrowserState Load(const Text& address) {
    tk->SetProperty(kWindow, kBrowser, Property::Address, address);
    BrowserState state;
    EXPECT_TRUE(PumpUntil([&] {
      state = Testing(tk).Browser(kWindow, kBrowser);
      return state.status != BrowserStatus::Loading;
    }));
    return state;
  }

  test::LoopbackServer server;
  std::filesystem::path folder;
};

TEST_F(BrowserTest, HoldsAPage) {
  const auto state = Load(server.Url("/page"));
  EXPECT_EQ(state.status, BrowserStatus::Page);
  EXPECT_EQ(state.page, "<html>page</html>");
  EXPECT_EQ(tk->GetText(kWindow, kBrowser, Property::Address), server.Url("/page"));
  // A page raises no question.
  EXPECT_TRUE(Testing(tk).Messages().empty());
}

TEST_F(BrowserTest, OffersAFileAndSavesItOnYes) {
  // Answers the download question that the file response raises.
  Testing(tk).SetNextMessageAnswer(MessageAnswer::Yes);
  const auto state = Load(server.Url("/update"));
  ASSERT_EQ(state.status, BrowserStatus::Saved);
  EXPECT_EQ(state.savedPath, (folder / "kestrune-update.exe").string());
  std::ifstream file(state.savedPath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), std::string("MZ\0\1binary", 10));
  ASSERT_EQ(Testing(tk).Messages().size(), 1u);
  EXPECT_EQ(Testing(tk).Messages()[0].style, MessageStyle::QuestionYesNo);
  EXPECT_EQ(Testing(tk).Messages()[0].title, Ansi("文件下载"));
  // The question names the file being offered.
  EXPECT_NE(Testing(tk).Messages()[0].text.find("kestrune-update.exe"), std::string::npos);

  // A second download never replaces the first.
  Testing(tk).SetNextMessageAnswer(MessageAnswer::Yes);
  // The same name again is saved with (1) before the extension.
  EXPECT_EQ(Load(server.Url("/update")).savedPath, (folder / "kestrune-update (1).exe").string());
}

// A connection that breaks off leaves part of the file: saved under the
// file's own name it would pass for the whole update.
TEST_F(BrowserTest, AFileThatArrivesOnlyInPartIsNeitherOfferedNorWritten) {
  for (const char* path : {"/cut", "/cut-chunked"}) {
    SCOPED_TRACE(path);
    // The answer is prepared, yet no question may be asked, which the empty message list below
    // checks.
    Testing(tk).SetNextMessageAnswer(MessageAnswer::Yes);
    EXPECT_EQ(Load(server.Url(path)).status, BrowserStatus::Failed);
    EXPECT_FALSE(std::filesystem::exists(folder / "kestrune-update.exe"));
  }
  EXPECT_TRUE(Testing(tk).Messages().empty());
}

TEST_F(BrowserTest, WritesNothingOnNo) {
  Testing(tk).SetNextMessageAnswer(MessageAnswer::No);
  EXPECT_EQ(Load(server.Url("/update")).status, BrowserStatus::Declined);
  EXPECT_FALSE(std::filesystem::exists(folder / "kestrune-update.exe"));
}

TEST_F(BrowserTest, LoadsWebAddressesOnly) {
  // A file address, a script address and an empty one must all leave the control idle.
  for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", ""}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Load(address).status, BrowserStatus::Idle);
  }
  // The server saw no request at all.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(BrowserTest, UnreachableAddressFails) {
  // A port with nothing listening, so the connection fails.
  EXPECT_EQ(Load("http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/").status, BrowserStatus::Failed);
}

}  // namespace
}  // namespace kestrune
