// SPDX-License-Identifier: MIT
#include "download/package_buttons.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "download/download_list.h"
#include "download/download_window_names.h"
#include "download/downloads_support.h"
#include "download/engine/aria2_test_support.h"
#include "download/fake_tracker.h"
#include "support/loopback_server.h"
#include "support/memory_toolkit.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

constexpr const char* kMain = names::kMainWindow;
constexpr const char* kDownload = names::kDownloadWindow;

std::string Button(int n) { return main_window::PackageButton(n); }

// What the download window saw when it opened.
struct Opening {
  Text link, fileName, caption, label;
  std::size_t linkParts = 0;
};

class PackageButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager points at a dead port and is never started, so the download manager button finds
    // no manager unless a test supplies a real port.
    manager_.rpcPort = test::DeadPort();
    manager_.startIfMissing = false;
    manager_.downloadFolder = folder_.path();
    manager_.secretFile = secrets_ / "aria2.conf";
    toolkit_->DefineWindow(MainWindowDefinition());
    // Handlers go in after the window is defined and before the main window loads, the same order
    // WireProgram uses at start-up.
    InstallPackageButtons(AppContext{toolkit_, state_, Endpoints{}}, test::EngineOnly(manager_, secrets_.path()));
    toolkit_->LoadWindow(kMain, false);
    // This runs while the download window is modal. The state and the size label are captured
    // before any time passes, so a fresh window still shows its waiting text; script_ then acts
    // inside the open window.
    toolkit_->modalScript = [this](std::string_view window) {
      openings_.push_back({state_->SelectedLink, state_->SelectedFileName, state_->SelectedCaption,
                           toolkit_->GetText(kDownload, download_window::kSizeLabel, Property::Caption),
                           state_->LinkParts.size()});
      EXPECT_EQ(window, kDownload);
      // The handler holds no lock while the window is open.
      std::unique_lock<std::mutex> lock(state_->matcherLock, std::try_to_lock);
      EXPECT_TRUE(lock.owns_lock() || searching_) << "the matcher is still locked while the window is open";
      if (script_) script_();
    };
  }

  // The click reads both of these: the link from the button's slot in shared state, and the
  // caption from the button control.
  void SetPackage(int button, const Text& link, const Text& caption) {
    state_->PackageLink(button) = link;
    toolkit_->SetProperty(kMain, Button(button), Property::Caption, caption);
  }

  // A choice made earlier, which a click that opens nothing must leave alone.
  void SetEarlierChoice() {
    // These values differ from every case's link, so a click that opens nothing can be shown to
    // have left them as they were.
    state_->LinkParts = {"earlier"};
    state_->SelectedLink = "http://earlier/";
    state_->SelectedFileName = "earlier.tgz";
    state_->SelectedCaption = "earlier";
  }

  void ExpectEarlierChoice() {
    EXPECT_EQ(state_->LinkParts, TextArray{"earlier"});
    EXPECT_EQ(state_->SelectedLink, "http://earlier/");
    EXPECT_EQ(state_->SelectedFileName, "earlier.tgz");
    EXPECT_EQ(state_->SelectedCaption, "earlier");
  }

  std::shared_ptr<test::MemoryToolkit> toolkit_ = std::make_shared<test::MemoryToolkit>();
  std::shared_ptr<SharedState> state_ = CreateSharedState();
  // This is set only by the background-search test, before its click.
  bool searching_ = false;  // a background search holds the Matcher
  // folder_ receives downloads. secrets_ holds the manager's secret file.
  test::TempFolder folder_, secrets_;
  DownloadManagerConfig manager_;
  // One entry for each opening of the download window, in click order.
  std::vector<Opening> openings_;
  std::function<void()> script_;
};

struct LinkCase {
  const char* name;
  int button;
  Text link;
  std::optional<Text> fileName;  // nullopt: no window opens
  std::size_t linkParts = 0;
};

// This makes gtest print the case's name instead of dumping its bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PackageLinkTest : public PackageButtonsTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PackageLinkTest, FileNameComesFromTheFifthPartOfTheLink) {
  const LinkCase& c = GetParam();
  const Text caption = Ansi("线刷包 (1.2G)");
  // The caption is code page 936 text, and the window must show it unchanged.
  SetPackage(c.button, c.link, caption);
  SetEarlierChoice();

  toolkit_->Click(kMain, Button(c.button));

  // A case with no file name must open no window and must leave the earlier choice untouched.
  if (!c.fileName) {
    EXPECT_TRUE(openings_.empty());
    ExpectEarlierChoice();
    return;
  }
  ASSERT_EQ(openings_.size(), 1u);
  EXPECT_EQ(openings_[0].fileName, *c.fileName);
  EXPECT_EQ(openings_[0].link, c.link);
  EXPECT_EQ(openings_[0].caption, caption);
  EXPECT_EQ(openings_[0].linkParts, c.linkParts);
  // The label is read at the moment of opening, before any clock advance, so it must hold the
  // waiting text.
  EXPECT_EQ(openings_[0].label, Ansi("正在获取文件大小，请稍等...")) << "a fresh window";
  EXPECT_FALSE(toolkit_->IsOpen(kDownload));
  // The choice stays in shared state after the modal window returns.
  EXPECT_EQ(state_->SelectedFileName, *c.fileName) << "kept after the window closed";
}

// The expected values follow one rule: the link is cut at "http", at each "/", and at the first
// occurrence of the button's ending. The name is then part five plus that ending. For example,
// ".../a/6.1.8/rom.tgz" gives six parts, the fifth is "6.1.8", so the name is "6.1.8tgz". An
// ending met in the host leaves fewer than five parts, so nothing opens.
INSTANTIATE_TEST_SUITE_P(
    Links, PackageLinkTest,
    ::testing::Values(
        LinkCase{"OneFolder", 2, "http://bigota.d.miui.com/V7.0.5.0.KXCCNCI/cancro_images_V7.0.5.0.tgz",
                 Text("cancro_images_V7.0.5.0.tgz"), 5},
        LinkCase{"RecoveryPackage", 3, "http://bigota.d.miui.com/V7.0.5.0/miui_MI3_V7.0.5.0_5.0.zip",
                 Text("miui_MI3_V7.0.5.0_5.0.zip"), 5},
        LinkCase{"Https", 11, "https://h.example.com/6.1.8/miui_6.1.8.zip", Text("miui_6.1.8.zip"), 5},
        LinkCase{"TwoFoldersNameTheSecondFolder", 4, "http://h.example.com/a/6.1.8/rom.tgz", Text("6.1.8tgz"), 6},
        LinkCase{"CapitalEndingGivesALowerCaseOne", 6, "HTTP://H.EXAMPLE.COM/F/ROM_V7.TGZ", Text("ROM_V7.tgz"), 5},
        LinkCase{"ChineseFileName", 8, Ansi("http://h.example.com/固件/线刷包_稳定版.tgz"), Ansi("线刷包_稳定版.tgz"),
                 5},
        LinkCase{"EndingInAFolderCutsEarly", 10, "http://h.example.com/a/b/xtgz/c/rom.tgz", Text("btgz"), 6},
        LinkCase{"EndingInTheHostLeavesTooFewParts", 2, "http://tgz.example.com/a/b/rom.tgz", std::nullopt},
        LinkCase{"NoFolderLeavesTooFewParts", 2, "http://h.example.com/rom.tgz", std::nullopt},
        LinkCase{"WrongEndingForTheButton", 3, "http://h.example.com/a/rom.tgz", std::nullopt},
        LinkCase{"NoHttp", 2, "ftp://h.example.com/a/b/rom.tgz", std::nullopt},
        LinkCase{"DisabledButtonsLink", 5, "about:blank", std::nullopt}, LinkCase{"EmptyLink", 7, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Every link has one folder, so part five is "romN.", and the ending comes from the button's
// parity.
TEST_F(PackageButtonsTest, EvenButtonsTakeTgzAndOddButtonsZip) {
  for (int button = 2; button <= 11; ++button) {
    const Text ending = button % 2 == 0 ? "tgz" : "zip";
    SetPackage(button, "http://h.example.com/f/rom" + std::to_string(button) + "." + ending, "c");
  }
  for (int button = 2; button <= 11; ++button) toolkit_->Click(kMain, Button(button));
  ASSERT_EQ(openings_.size(), 10u);
  for (int button = 2; button <= 11; ++button)
    EXPECT_EQ(openings_[static_cast<std::size_t>(button - 2)].fileName,
              "rom" + std::to_string(button) + (button % 2 == 0 ? ".tgz" : ".zip"));
}

// The second click overwrites every selection field, including the split parts shown here.
TEST_F(PackageButtonsTest, TwoClicksLeaveTheSecondChoice) {
  SetPackage(2, "http://h.example.com/a/first.tgz", "first");
  SetPackage(9, "http://h.example.com/b/second.zip", "second");
  toolkit_->Click(kMain, main_window::PackageButton(2));
  toolkit_->Click(kMain, main_window::PackageButton(9));
  ASSERT_EQ(openings_.size(), 2u);
  EXPECT_EQ(state_->SelectedLink, "http://h.example.com/b/second.zip");
  EXPECT_EQ(state_->SelectedFileName, "second.zip");
  EXPECT_EQ(state_->SelectedCaption, "second");
  // The parts match the rule above: "http" and "zip" are cut away, leaving ":" and "second.".
  EXPECT_EQ(state_->LinkParts, (TextArray{":", "", "h.example.com", "b", "second."}));
}

TEST_F(PackageButtonsTest, TheWindowShowsTheCaptionOfTheClickedButton) {
  SetPackage(5, "http://h.example.com/a/rom.zip", Ansi("卡刷包 (800M)"));
  script_ = [&] {
    // Moving the clock inside the open window lets the size label change from its waiting text to
    // the clicked button's caption.
    toolkit_->AdvanceTime(1000);
    openings_.back().label = toolkit_->GetText(kDownload, download_window::kSizeLabel, Property::Caption);
  };
  toolkit_->Click(kMain, main_window::PackageButton(5));
  ASSERT_EQ(openings_.size(), 1u);
  EXPECT_EQ(openings_[0].label, Ansi("卡刷包 (800M)"));
}

TEST_F(PackageButtonsTest, AfterTheCleanUpAClickOpensNothing) {
  SetPackage(2, "http://h.example.com/a/rom.tgz", "c");
  // The link is restored after the release, so an empty opening list shows that the release itself
  // stops clicks, not just a cleared link.
  ReleaseSharedState(*state_);
  state_->PackageLink(2) = "http://h.example.com/a/rom.tgz";
  toolkit_->Click(kMain, main_window::PackageButton(2));
  EXPECT_TRUE(openings_.empty());
}

// A background search holds the shared Matcher, for seconds on a large page:
// a click still opens the download window, and the program still ends.
TEST_F(PackageButtonsTest, NeitherAClickNorTheEndWaitsOnABackgroundSearch) {
  SetPackage(2, "http://h.example.com/a/rom.tgz", "c");
  // held makes sure the worker owns the matcher before the click. done keeps it owned until after
  // the release.
  std::promise<void> held, done;
  std::thread worker([&] {
    auto lock = state_->LockMatcher();
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  // This tells modalScript that a failed try-lock is expected during this click.
  searching_ = true;
  toolkit_->Click(kMain, main_window::PackageButton(2));
  // The release must finish and return true while the worker still holds the matcher.
  const bool released = ReleaseSharedState(*state_);
  done.set_value();
  worker.join();
  ASSERT_EQ(openings_.size(), 1u);
  EXPECT_EQ(openings_[0].fileName, "rom.tgz");
  EXPECT_TRUE(released);
}

// The whole road: a package button, the download window, the download manager.
TEST_F(PackageButtonsTest, TheDownloadManagerButtonSavesThePackageUnderItsFileName) {
  // This is the one test with a real aria2 process and a loopback server holding the package.
  test::LoopbackServer server;
  // gzip's magic first: what the list's check expects of a ".tgz".
  std::string package = "\x1f\x8b";
  // The 200000 extra bytes give a body the download must reproduce byte for byte.
  for (int i = 0; i < 200000; ++i) package += static_cast<char>(i % 251);
  server.Page("/V7.0.5.0/cancro_images_V7.0.5.0_5.0.tgz", package, "application/octet-stream");
  server.Start();
  test::Aria2Process manager(folder_.path());
  ASSERT_TRUE(manager.answering());
  manager_.rpcPort = manager.port();
  // The buttons are installed again, now with the running manager's port.
  InstallPackageButtons(AppContext{toolkit_, state_, Endpoints{}}, test::EngineOnly(manager_, secrets_.path()));
  // A file already exists under the package's name, so the download has to choose another name
  // beside it.
  test::WriteFile(folder_ / "cancro_images_V7.0.5.0_5.0.tgz", "downloaded yesterday");

  SetPackage(2, server.Url("/V7.0.5.0/cancro_images_V7.0.5.0_5.0.tgz"), "c");
  // Inside the open window, the script clicks the download manager button.
  script_ = [&] { toolkit_->Click(kDownload, download_window::kManagerButton); };
  toolkit_->Click(kMain, main_window::PackageButton(2));

  ASSERT_EQ(openings_.size(), 1u);
  // A successful hand-off shows no message box.
  EXPECT_TRUE(toolkit_->Messages().empty());
  // A copy beside the user's file is named so that it cannot be read as
  // another version (never "…_5.0.1.tgz").
  EXPECT_TRUE(test::WaitForDownload(folder_ / "cancro_images_V7.0.5.0_5.0 (2).tgz", package));
  // The user's existing file keeps its contents.
  EXPECT_EQ(test::ReadFile(folder_ / "cancro_images_V7.0.5.0_5.0.tgz"), "downloaded yesterday");
}

TEST_F(PackageButtonsTest, WithoutADownloadManagerTheClickWarnsOnceAndReturns) {
  SetPackage(3, "http://h.example.com/a/rom.zip", "c");
  // With the dead port and no start allowed, the hand-off fails, and that failure must show
  // exactly one message.
  script_ = [&] { toolkit_->Click(kDownload, download_window::kManagerButton); };
  toolkit_->Click(kMain, main_window::PackageButton(3));
  ASSERT_EQ(openings_.size(), 1u);
  EXPECT_EQ(toolkit_->Messages().size(), 1u);
  EXPECT_FALSE(toolkit_->IsOpen(kDownload));
}

// The download list reads a package's list page again for a new address
// once its link expires: the page it was offered on, though another page is
// read while the download window is open (the update check's fixed page
// after "是").
TEST_F(PackageButtonsTest, AHandOffNamesThePageThePackageWasOfferedOn) {
  // FakeTracker records the list page named by each hand-off, and nothing reaches a real manager.
  auto tracker = std::make_shared<test::FakeTracker>();
  InstallPackageButtons(AppContext{toolkit_, state_, Endpoints{}},
                        Downloads{tracker, InstallDownloadList(AppContext{toolkit_, state_, Endpoints{}}, tracker)});
  const Text offeredOn = "http://www.miui.com/download-169.html";
  state_->ListPageUrl = offeredOn;
  SetPackage(3, "http://h.example.com/a/b/c/rom.zip", "c");
  // The script changes ListPageUrl while the window is open. The hand-off must still carry the
  // page that was current at the click.
  script_ = [&] {
    state_->ListPageUrl = "http://www.miui.com/download-1.html";
    toolkit_->Click(kDownload, download_window::kManagerButton);
  };
  toolkit_->Click(kMain, main_window::PackageButton(3));
  ASSERT_EQ(openings_.size(), 1u);
  EXPECT_EQ(tracker->listPages, std::vector<Text>{offeredOn});
}

}  // namespace
}  // namespace kestrune
