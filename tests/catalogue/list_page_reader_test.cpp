// SPDX-License-Identifier: MIT
#include "catalogue/list_page_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/main_window_names.h"
#include "app/names.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_harness.h"
#include "support/loopback_server.h"
#include "text/codepage.h"
#include "text/text.h"

namespace kestrune::test {
namespace {

// The caption a package button gets when the page gives no size for it, and every button's caption
// when a read finds no entry at all.
const std::string kNotFound = "官网未发现该ROM";
const std::string kBlank = "about:blank";
// The five version labels are all emptied when nothing is found or the read fails.
const std::vector<std::string> kNoLabels(5, "");
// Ten entries, one for each package button from 按钮2 to 按钮11, in the same order as captions and
// links in PageCase.
const std::vector<std::string> kNothingFound(10, kNotFound);
const std::vector<std::string> kNoLinks(10, kBlank);
const std::vector<bool> kAllDisabled(10, true);
const std::vector<bool> kNoneDisabled(10, false);
// Shown instead of kNothingFound only when no whole answer arrived; a page without entries, even a
// 404 one, gets kNothingFound.
const std::vector<std::string> kReadFailed(10, "连接失败，请重选机型重试");

// ListPageFixture puts one of these into the page, or none when the case leaves meta empty.
const char kGbkMeta[] = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">";
const char kUtf8Meta[] = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">";

// One page served for row 1 and the whole window state expected after the pick; labels are
// compared as five and the other lists as ten, so each case must give every entry.
struct PageCase {
  std::string name;
  std::string fixture;  // "" : an empty answer
  Served served = Served::Ansi;
  std::string meta;
  // A non-200 status with a body still goes through the reader, as the ErrorPage case shows.
  int status = 200;
  std::vector<std::string> labels;
  std::vector<std::string> captions;  // 按钮2..按钮11
  std::vector<std::string> links;     // "@HOST@" stands for the site
  std::vector<bool> disabled;
};

// Makes gtest print only the case name instead of the struct's bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

// The second label keeps its full-width space, because blank removal takes only ASCII blanks.
const std::vector<std::string> kStandardLabels = {"MIUI75.10.29开发版", "MIUI7　5.10.22开发版", "MIUI75.10.15开发版",
                                                  "MIUI75.10.8开发版", "MIUI65.9.24开发版"};
// Two captions per entry, in the order the buttons run; the third keeps its "&nbsp;" as the page
// wrote it.
const std::vector<std::string> kStandardCaptions = {
    "线刷包大小：1.2GB", "卡刷包大小：620MB", "线刷包大小：1.2&nbsp;GB", "卡刷包大小：618MB", "线刷包大小：1.1GB",
    "卡刷包大小：615MB", "线刷包大小：1.1GB", "卡刷包大小：612MB",       "线刷包大小：1.1GB", "卡刷包大小：610MB"};
// Even indexes hold the entry's .tgz link and odd indexes its .zip link, so the first two belong
// to the first label.
const std::vector<std::string> kStandardLinks = {"@HOST@/pkg/images_5.10.29.tgz", "@HOST@/pkg/miui_5.10.29.zip",
                                                 "@HOST@/pkg/images_5.10.22.tgz", "@HOST@/pkg/miui_5.10.22.zip",
                                                 "@HOST@/pkg/images_5.10.15.tgz", "@HOST@/pkg/miui_5.10.15.zip",
                                                 "@HOST@/pkg/images_5.10.8.tgz",  "@HOST@/pkg/miui_5.10.8.zip",
                                                 "@HOST@/pkg/images_5.9.24.tgz",  "@HOST@/pkg/miui_5.9.24.zip"};

std::vector<PageCase> PageCases() {
  // In the partial case a button is disabled exactly where its caption is the not-found text and
  // its link is about:blank, e.g. buttons 1, 2, 4, 8 and 9.
  return {
      {"Cp936Page", "standard.html", Served::Ansi, kGbkMeta, 200, kStandardLabels, kStandardCaptions, kStandardLinks,
       kNoneDisabled},
      // The fetcher converts a page that says it is UTF-8 ...
      {"Utf8PageDeclared", "standard.html", Served::Utf8, kUtf8Meta, 200, kStandardLabels, kStandardCaptions,
       kStandardLinks, kNoneDisabled},
      // ... the reader one that lacks the marker in code page 936.
      {"Utf8PageUndeclared", "standard.html", Served::Utf8, "", 200, kStandardLabels, kStandardCaptions, kStandardLinks,
       kNoneDisabled},
      {"MissingPackagesAndTheTenByteRule",
       "partial.html",
       Served::Ansi,
       "",
       200,
       {"Fastbootonly", "Recoveryonly", "Ninebytes", "Tenbytes", "Neither"},
       {"线刷包大小：1.2GB", kNotFound, kNotFound, "卡刷包大小：600MB", kNotFound, "卡刷包大小：300MB",
        "线刷包大小：620MB", "卡刷包大小：301MB", kNotFound, kNotFound},
       {"@HOST@/pkg/p1_images.tgz", kBlank, kBlank, "@HOST@/pkg/p2.zip", kBlank, "@HOST@/pkg/p3.zip",
        "@HOST@/pkg/p4_images.tgz", "@HOST@/pkg/p4.zip", kBlank, kBlank},
       {false, true, true, false, true, false, false, false, true, true}},
      {"SecondTryLinks",
       "second_try.html",
       Served::Ansi,
       "",
       200,
       {"Paragraph", "Nonbsp", "Capitals", "Nolinks", "Recoveryindiv"},
       {"线刷包大小：1.2GB", "卡刷包大小：620MB", "线刷包大小：1.2GB", "卡刷包大小：620MB", "线刷包大小：1.2GB",
        "卡刷包大小：620MB", "线刷包大小：1.2GB", "卡刷包大小：620MB", kNotFound, "卡刷包大小：610MB"},
       // The recovery link of the second entry falls back to the fastboot
       // link; a package with a size but no link ends up disabled.
       {"@HOST@/pkg/s1_images.tgz", "@HOST@/pkg/s1.zip", "@HOST@/pkg/s2_images.tgz", "@HOST@/pkg/s2_images.tgz",
        "@HOST@/pkg/s3_images.tgz", "@HOST@/pkg/s3.zip", kBlank, kBlank, kBlank, "@HOST@/pkg/s5.zip"},
       {false, false, false, false, false, false, true, true, true, false}},
      {"EntriesWithoutSpanEnd", "no_span.html", Served::Ansi, "", 200, kNoLabels, kNothingFound, kNoLinks,
       kAllDisabled},
      {"ErrorPage", "error.html", Served::Ansi, "", 404, kNoLabels, kNothingFound, kNoLinks, kAllDisabled},
      {"EmptyAnswer", "", Served::Ansi, "", 200, kNoLabels, kNothingFound, kNoLinks, kAllDisabled},
  };
}

class ListPageReaderPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(ListPageReaderPages, ShowsWhatThePageHolds) {
  const PageCase& c = GetParam();
  CatalogueHarness h;
  std::string host = h.site.Url();
  // ServeDefault answers every path with this body; an empty fixture name gives an empty body with
  // the case's status.
  h.site.ServeDefault({c.fixture.empty() ? "" : ListPageFixture(c.fixture, c.served, host, c.meta), c.status});

  // Row 1 is the first model; its list path is the only one requested, as checked below.
  h.Select(1);

  std::vector<std::string> links;
  // The expected links name the loopback site, whose address is only known once the harness runs.
  for (const std::string& link : c.links) links.push_back(ReplaceAll(link, "@HOST@", host));
  EXPECT_EQ(h.site.Paths(), std::vector<std::string>{"/list-169-1-18-21-1-1"});
  // Expected texts go through AnsiAll so they compare in code page 936, the form in which the
  // window keeps its text.
  EXPECT_EQ(h.Labels(), AnsiAll(c.labels));
  EXPECT_EQ(h.ButtonCaptions(), AnsiAll(c.captions));
  EXPECT_EQ(h.Links(), links);
  EXPECT_EQ(h.DisabledButtons(), c.disabled);
}

INSTANTIATE_TEST_SUITE_P(Pages, ListPageReaderPages, ::testing::ValuesIn(PageCases()),
                         [](const auto& info) { return info.param.name; });

// The text of the n-th entry as the page has it: from its "<em>" to the first
// "</span>" after it.
std::string EntryOf(const std::string& page, int n) {
  // From the second entry on the search starts one past the last "<em>", so the same tag is not
  // found twice; e.g. in "<em>a</span><em>b</span>" with n = 2 it finds 12 and keeps "<em>b".
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) at = page.find("<em>", at + (i ? 1 : 0));
  return page.substr(at, page.find("</span>", at) - at);
}

TEST(ListPageReader, KeepsEachEntryInItsEditBoxAndTakesItOutOfThePage) {
  CatalogueHarness h;
  std::string page = ListPageFixture("standard.html", Served::Ansi, h.site.Url());
  h.site.ServeDefault({page});

  // Row 2 gets the same page, since ServeDefault answers every path.
  h.Select(2);

  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(h.EditBox(n), EntryOf(page, n)) << n;
    // Each of the first five entries is removed from the page kept in state, so a later cut starts
    // past them.
    EXPECT_EQ(h.state->ListPageHtml.find(EntryOf(page, n)), std::string::npos) << n;
  }
  // The sixth cut starts inside the sixth entry's "<em>", so what it keeps
  // matches nothing and the entry stays in the page.
  EXPECT_EQ(h.EditBox(6), "<em>" + EntryOf(page, 6).substr(3));
  // The sixth entry text is still found whole in the stored page.
  EXPECT_NE(h.state->ListPageHtml.find(EntryOf(page, 6)), std::string::npos);
}

TEST(ListPageReader, TestButton12WalksOnDownThePageWithoutFetching) {
  CatalogueHarness h;
  std::string host = h.site.Url();
  h.site.ServeDefault({ListPageFixture("seven_entries.html", Served::Ansi, host)});
  h.Select(1);
  std::vector<Text> linksAfterRead = h.Links();

  // The cut button works on the page left in state by the read, and asks nothing of the site.
  h.Click(main_window::kCutButton);

  EXPECT_EQ(h.site.Paths().size(), 1u);
  // No blank removal and no disabling on this path.
  EXPECT_EQ(h.Labels(), AnsiAll({"Version 6 ", "Version 7 ", "", "", ""}));
  EXPECT_EQ(h.ButtonCaptions(),
            AnsiAll({"线刷包大小：1.6 GB     ", "卡刷包大小：606 MB", "线刷包大小：1.7 GB     ", "卡刷包大小：607 MB",
                     kNotFound, kNotFound, kNotFound, kNotFound, kNotFound, kNotFound}));
  // Only the first four links change; the rest keep what the read left, since a missing package
  // sets no link here.
  std::vector<Text> links = linksAfterRead;
  links[0] = host + "/pkg/images_6.tgz";
  links[1] = host + "/pkg/miui_6.zip";
  links[2] = host + "/pkg/images_7.tgz";
  links[3] = host + "/pkg/miui_7.zip";
  EXPECT_EQ(h.Links(), links);
  // Buttons with not-found captions stay enabled, as this path never disables.
  EXPECT_EQ(h.DisabledButtons(), kNoneDisabled);

  // The page is used up: a further run finds nothing and touches no link.
  h.Click(main_window::kCutButton);
  // With no entry left, labels and captions are reset but links are not.
  EXPECT_EQ(h.Labels(), AnsiAll(kNoLabels));
  EXPECT_EQ(h.ButtonCaptions(), AnsiAll(kNothingFound));
  EXPECT_EQ(h.Links(), links);
  EXPECT_EQ(h.site.Paths().size(), 1u);
}

TEST(ListPageReader, SixthCutAtAStrayEmTakesEveryEntryStartLeft) {
  CatalogueHarness h;
  std::string host = h.site.Url();
  h.site.ServeDefault({ListPageFixture("sixth_cut.html", Served::Ansi, host)});
  h.Select(1);
  std::vector<Text> linksAfterRead = h.Links();

  // "system</span>" gives an empty cut, so the sixth entry text is "<em>"
  // alone and every "<em>" leaves the page.
  EXPECT_EQ(h.EditBox(6), "<em>");
  // Every "<em>" has left the page, while the text of the sixth entry stays.
  EXPECT_EQ(h.state->ListPageHtml.find("<em>"), std::string::npos);
  EXPECT_NE(h.state->ListPageHtml.find("Version 6"), std::string::npos);

  h.Click(main_window::kCutButton);
  EXPECT_EQ(h.Labels(), AnsiAll(kNoLabels));
  EXPECT_EQ(h.ButtonCaptions(), AnsiAll(kNothingFound));
  // The following cut finds no entry and leaves the read's links as they were.
  EXPECT_EQ(h.Links(), linksAfterRead);
}

TEST(ListPageReader, AnEntryWithoutSpanEndLeavesOnlyEmInTheEditBoxes) {
  CatalogueHarness h;
  h.site.ServeDefault({ListPageFixture("no_span.html", Served::Ansi, h.site.Url())});
  h.Select(1);
  // With no "</span>" each cut keeps only the tag, and all six edit boxes get the same text.
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(h.EditBox(n), "<em>") << n;
  EXPECT_EQ(h.state->ListPageHtml.find("<em>"), std::string::npos);
  // Only the opening tags are removed; "</em>" stays in the page.
  EXPECT_NE(h.state->ListPageHtml.find("</em>"), std::string::npos);
}

TEST(ListPageReader, RemovesBlanksFromEverySixteenCaptionsButKeepsOtherSpaces) {
  CatalogueHarness h;
  h.site.ServeDefault({ListPageFixture("standard.html", Served::Ansi, h.site.Url())});
  // The blank is there before any read, so the read itself removes it.
  EXPECT_EQ(h.Caption(main_window::kTestButton1), Ansi("小米Note 双网通"));
  h.Select(1);
  // Five labels, ten package buttons and 按钮1 make the sixteen captions the read strips of blanks.
  EXPECT_EQ(h.Caption(main_window::kTestButton1), Ansi("小米Note双网通"));
  // A full-width space and "&nbsp;" are not blanks.
  EXPECT_EQ(h.Caption(main_window::kVersionLabels[1]), Ansi("MIUI7　5.10.22开发版"));
  EXPECT_EQ(h.Caption(main_window::PackageButton(4)), Ansi("线刷包大小：1.2&nbsp;GB"));
  // The test buttons outside the reader's list keep theirs.
  EXPECT_EQ(h.Caption(main_window::kTestButton100), Ansi("小米Note顶配版-开发版"));
}

// The status bar tells when the site cannot be reached, until a read gets
// through again. A page without entries is an answer, not a lost site.
TEST(ListPageReader, TellsOnTheStatusBarWhenTheSiteCannotBeReached) {
  CatalogueHarness h;
  // Every path answers with an empty body, which is an answer with no entries.
  h.site.ServeDefault({""});
  auto status = [&] { return h.toolkit->StatusText(names::kMainWindow, main_window::kStatusBar, 1); };
  const Text before = status();
  auto read = [&](const Text& address) {
    h.state->ListPageUrl = address;
    ReadListPage(h.ctx);
  };

  read(h.site.Url("/list-1"));
  EXPECT_EQ(status(), before) << "an empty page leaves the status alone";
  // DeadPort gives a port with nothing listening, so the connection is refused and every button
  // shows the read-failed text.
  read("http://127.0.0.1:" + std::to_string(DeadPort()) + "/list-1");
  EXPECT_EQ(h.ButtonCaptions(), AnsiAll(kReadFailed));
  EXPECT_EQ(status(), Ansi("无法连接到小米服务器！"));
  // The first read that gets through after a failure sets the connected text.
  read(h.site.Url("/list-1"));
  EXPECT_EQ(status(), Ansi("已连接到小米服务器！"));
  // Another text put on the status bar stands in for a later message that a successful read must
  // not overwrite.
  h.toolkit->SetStatusText(names::kMainWindow, main_window::kStatusBar, 1, Ansi("当前是最新版本！"));
  read(h.site.Url("/list-1"));
  EXPECT_EQ(status(), Ansi("当前是最新版本！")) << "only a lost site's return is told";
}

// A read that got no whole answer says so on every button, after the
// previous model's page was shown: nothing of either page stays, and no
// button can be clicked. A page without entries is the site's own answer.
struct FailedReadCase {
  std::string name;
  // Changes the site or the endpoints after the first read and before row 2 is picked.
  std::function<void(CatalogueHarness&)> serve;
  std::vector<std::string> captions;
};

void PrintTo(const FailedReadCase& c, std::ostream* os) { *os << c.name; }

class ListPageReaderFailedReads : public ::testing::TestWithParam<FailedReadCase> {};

TEST_P(ListPageReaderFailedReads, SayWhatHappenedOnTheButtons) {
  CatalogueHarness h;
  h.site.Serve("/list-169-1-18-21-1-1", {ListPageFixture("standard.html", Served::Ansi, h.site.Url())});
  // The first read fills labels, captions and links, so the checks below show that none of them
  // survive the failed read.
  h.Select(1);
  ASSERT_EQ(h.Labels(), AnsiAll(kStandardLabels));

  GetParam().serve(h);
  h.Select(2);

  EXPECT_EQ(h.Labels(), AnsiAll(kNoLabels));
  EXPECT_EQ(h.ButtonCaptions(), AnsiAll(GetParam().captions));
  EXPECT_EQ(h.DisabledButtons(), kAllDisabled);
  EXPECT_EQ(h.Links(), AnsiAll(kNoLinks));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ListPageReaderFailedReads,
    ::testing::Values(
        FailedReadCase{"Refused",
                       [](CatalogueHarness& h) {
                         // The catalogue is installed again after the endpoint changes, so the
                         // next pick reads from the dead port.
                         h.ctx.endpoints.catalogueBaseUrl = "http://127.0.0.1:" + std::to_string(DeadPort());
                         InstallCatalogue(h.ctx);
                       },
                       kReadFailed},
        FailedReadCase{"TimedOut",
                       [](CatalogueHarness& h) {
                         // With the read limit at 200 ms and the site holding its answer, the read
                         // ends by time-out.
                         h.ctx.endpoints.listPageReadLimitMs = 200;
                         InstallCatalogue(h.ctx);
                         h.site.Hold();
                       },
                       kReadFailed},
        FailedReadCase{"CutOff",
                       [](CatalogueHarness& h) {
                         // The body stops after 600 bytes, so the page arrives incomplete and
                         // counts as a failed read, not an empty page.
                         h.site.ServeDefault({ListPageFixture("standard.html", Served::Ansi, h.site.Url()), 200, 0,
                                              /*cutOffAfter=*/600});
                       },
                       kReadFailed},
        FailedReadCase{"PageWithoutEntries", [](CatalogueHarness& h) { h.site.ServeDefault({"<html></html>"}); },
                       kNothingFound}),
    [](const auto& info) { return info.param.name; });

TEST(ListPageReader, CanBeCalledFromAnyThread) {
  CatalogueHarness h;
  h.site.ServeDefault({ListPageFixture("standard.html", Served::Ansi, h.site.Url())});
  // ListPageUrl is set directly, so no pick is needed before calling the reader.
  h.state->ListPageUrl = h.site.Url("/list-169-1-7-6-1-2");
  std::thread worker([&] { ReadListPage(h.ctx); });
  worker.join();
  EXPECT_EQ(h.Labels(), AnsiAll(kStandardLabels));
  // The cut runs on another thread as well, on the page the worker's read left in state.
  std::thread cutter([&] { CutEntries(h.ctx); });
  cutter.join();
  // The first label comes from the standard page's sixth entry, with the blanks the cut path does
  // not remove.
  EXPECT_EQ(h.Caption(main_window::kVersionLabels[0]), Ansi("MIUI 6 5.9.17 开发版 "));
}

}  // namespace
}  // namespace kestrune::test
