// SPDX-License-Identifier: MIT
#include "catalogue/list_page_reader.h"

#include <array>
#include <memory>
#include <string_view>

#include "app/main_window_names.h"
#include "app/names.h"
#include "catalogue/catalogue.h"
#include "text/codepage.h"
#include "text/text.h"
#include "web/fetch.h"

namespace kestrune {

namespace {

constexpr std::string_view kWindow = names::kMainWindow;

// One entry slot: where its text is kept and where it is shown.
struct Slot {
  std::string_view editBox;
  std::string_view label;
  std::string_view fastbootButton;
  int fastbootLink;  // button number, for SharedState::PackageLink
  std::string_view recoveryButton;
  int recoveryLink;
};

constexpr Slot MakeSlot(int slot) {
  const int fastboot = main_window::kFirstPackageButton + 2 * slot;
  return {main_window::kScratchEditBoxes[slot],     main_window::kVersionLabels[slot],
          main_window::PackageButton(fastboot),     fastboot,
          main_window::PackageButton(fastboot + 1), fastboot + 1};
}
constexpr std::array<Slot, 5> kSlots = {MakeSlot(0), MakeSlot(1), MakeSlot(2), MakeSlot(3), MakeSlot(4)};
constexpr std::string_view kSixthEditBox = main_window::kScratchEditBoxes[5];
constexpr std::string_view kStatusBar = main_window::kStatusBar;
constexpr int kStatusPanel = 1;

// Fastboot buttons first, then recovery buttons.
constexpr std::array<int, 10> kDisableOrder = {2, 4, 6, 8, 10, 3, 5, 7, 9, 11};

constexpr std::array<std::string_view, 16> kCaptionsWithoutBlanks = {
    main_window::kVersionLabels[0],  main_window::kVersionLabels[1],  main_window::kVersionLabels[2],
    main_window::kVersionLabels[3],  main_window::kVersionLabels[4],  main_window::kTestButton1,
    main_window::kPackageButtons[0], main_window::kPackageButtons[1], main_window::kPackageButtons[2],
    main_window::kPackageButtons[3], main_window::kPackageButtons[4], main_window::kPackageButtons[5],
    main_window::kPackageButtons[6], main_window::kPackageButtons[7], main_window::kPackageButtons[8],
    main_window::kPackageButtons[9],
};

// A fastboot size text shorter than this counts as "no package": the site
// leaves a few filler bytes where a package is missing.
constexpr std::size_t kShortestFastbootSize = 10;

// The markup markers, in code page 936.
struct Markers {
  Text pageMarker = Ansi("线刷包大小");
  Text entryStart = "<em>";
  Text entryEnd = "</span>";
  Text sixthCutStart = "em";
  Text fastbootSize = Ansi("线刷包大小：");
  Text fastbootSizeEnd = Ansi("卡");
  Text recoverySize = Ansi("卡刷包大小：");
  Text recoverySizeEnd = "</em>";
  Text fastbootLink = "<div><a href=\"";
  Text fastbootLinkSecondTry = "<p><a href=\"";
  Text recoveryLink = "&nbsp;<a href=\"";
  Text recoveryLinkSecondTry = "<div><a href=\"";
  Text linkEnd = "\"><img alt=";
  Text notFound = Ansi("官网未发现该ROM");
  Text noLink = "about:blank";
  Text blank = " ";
};

const Markers& M() {
  static const Markers markers;
  return markers;
}

class Cutter {
 public:
  explicit Cutter(const AppContext& ctx) : tk_(*ctx.toolkit), state_(*ctx.state) {}

  void Run() {
    for (const Slot& slot : kSlots) CutSlot(slot);
    CutSixth();
  }

 private:
  // Writes the entry text into its scratch edit box and gives back what the
  // box holds: every later step works on that text, not on the cut.
  Text Keep(std::string_view editBox, const Text& entry) {
    tk_.SetProperty(kWindow, editBox, Property::Text, entry);
    return tk_.GetText(kWindow, editBox, Property::Text);
  }

  // Takes every occurrence of the entry out of the page, so the next cut
  // finds the next entry.
  void Consume(const Text& entry) {
    // An edit box that gave nothing back (the window is gone) removes nothing.
    if (entry.empty()) return;
    RemoveTextsInPlace(state_.ListPageHtml, entry);
  }

  Text Entry(std::string_view editBox) { return tk_.GetText(kWindow, editBox, Property::Text); }

  void SetCaption(std::string_view control, const Text& caption) {
    tk_.SetProperty(kWindow, control, Property::Caption, caption);
  }

  void CutSlot(const Slot& slot) {
    const Markers& m = M();
    Text cut = TextBetween(state_.ListPageHtml, m.entryStart, m.entryEnd);
    Consume(Keep(slot.editBox, m.entryStart + cut));

    SetCaption(slot.label, TextBetween(Entry(slot.editBox), m.entryStart, m.fastbootSize));

    SetCaption(slot.fastbootButton, TextBetween(Entry(slot.editBox), m.fastbootSize, m.fastbootSizeEnd));
    Text fastbootSize = tk_.GetText(kWindow, slot.fastbootButton, Property::Caption);
    if (fastbootSize.size() < kShortestFastbootSize) {
      SetCaption(slot.fastbootButton, m.notFound);
    } else {
      SetCaption(slot.fastbootButton, m.fastbootSize + fastbootSize);
      Text& link = state_.PackageLink(slot.fastbootLink);
      link = TextBetween(Entry(slot.editBox), m.fastbootLink, m.linkEnd);
      if (link.empty()) link = TextBetween(Entry(slot.editBox), m.fastbootLinkSecondTry, m.linkEnd);
    }

    SetCaption(slot.recoveryButton, TextBetween(Entry(slot.editBox), m.recoverySize, m.recoverySizeEnd));
    Text recoverySize = tk_.GetText(kWindow, slot.recoveryButton, Property::Caption);
    if (recoverySize.empty()) {
      SetCaption(slot.recoveryButton, m.notFound);
    } else {
      SetCaption(slot.recoveryButton, m.recoverySize + recoverySize);
      Text& link = state_.PackageLink(slot.recoveryLink);
      link = TextBetween(Entry(slot.editBox), m.recoveryLink, m.linkEnd);
      if (link.empty()) link = TextBetween(Entry(slot.editBox), m.recoveryLinkSecondTry, m.linkEnd);
    }
  }

  // The cut after the five slots starts at the first "em" of any case, which
  // need not open an entry; it is kept and consumed like the others and shown
  // nowhere.
  void CutSixth() {
    const Markers& m = M();
    Text cut = TextBetween(state_.ListPageHtml, m.sixthCutStart, m.entryEnd);
    Consume(Keep(kSixthEditBox, m.entryStart + cut));
  }

  Toolkit& tk_;
  SharedState& state_;
};

// From the pick until the read ends the entries show that they are being
// read, not the previous model's packages under the new model's name; the
// buttons cannot be clicked meanwhile. What the reader finds afterwards starts
// from the buttons' state before the read, as if this had never been shown.
class ReadingLook {
 public:
  explicit ReadingLook(Toolkit& tk) : tk_(tk) {
    static const Text kReading = Ansi("正在读取…");
    for (std::size_t i = 0; i < main_window::kPackageButtons.size(); ++i)
      wasDisabled_[i] = tk_.GetInt(kWindow, main_window::kPackageButtons[i], Property::Disabled);
    for (std::string_view label : main_window::kVersionLabels)
      tk_.SetProperty(kWindow, label, Property::Caption, kReading);
    for (std::string_view button : main_window::kPackageButtons) {
      tk_.SetProperty(kWindow, button, Property::Caption, Text());
      tk_.SetProperty(kWindow, button, Property::Disabled, 1);
    }
  }

  void Restore() {
    for (std::size_t i = 0; i < main_window::kPackageButtons.size(); ++i)
      tk_.SetProperty(kWindow, main_window::kPackageButtons[i], Property::Disabled, wasDisabled_[i]);
  }

 private:
  Toolkit& tk_;
  std::array<int, 10> wasDisabled_{};
};

// A read that got no whole answer (refused, timed out, cut off) says so on
// the buttons instead of "ROM not found", which would report a failure as the
// site's answer; nothing of it can be downloaded. A page that arrived without
// entries is the site's answer and keeps "ROM not found".
void ShowReadFailed(Toolkit& tk, SharedState& state) {
  static const Text kFailed = Ansi("连接失败，请重选机型重试");
  const Markers& m = M();
  for (std::string_view label : main_window::kVersionLabels) tk.SetProperty(kWindow, label, Property::Caption, Text());
  for (int button = main_window::kFirstPackageButton; button <= main_window::kLastPackageButton; ++button) {
    tk.SetProperty(kWindow, main_window::PackageButton(button), Property::Caption, kFailed);
    tk.SetProperty(kWindow, main_window::PackageButton(button), Property::Disabled, 1);
    state.PackageLink(button) = m.noLink;
  }
}

// The captions of a page that could not be read say "ROM not found", which
// would leave the user believing the site has no ROM for the phone; the
// status bar tells them the site could not be reached. A page that arrived,
// even without entries, means the site is there.
void ReportSiteState(Toolkit& tk, SharedState& state, bool pageArrived) {
  static const Text kConnected = Ansi("已连接到小米服务器！");
  static const Text kUnreachable = Ansi("无法连接到小米服务器！");
  if (!pageArrived) {
    tk.SetStatusText(kWindow, kStatusBar, kStatusPanel, kUnreachable);
    state.ListPageSiteLost = true;
  } else if (state.ListPageSiteLost) {
    tk.SetStatusText(kWindow, kStatusBar, kStatusPanel, kConnected);
    state.ListPageSiteLost = false;
  }
}

}  // namespace

namespace detail {

void CutEntriesOnWindowThread(const AppContext& ctx) { Cutter(ctx).Run(); }

void ReadListPageOnWindowThread(const AppContext& ctx) {
  Toolkit& tk = *ctx.toolkit;
  SharedState& state = *ctx.state;
  const Markers& m = M();

  FetchLimits limits;
  limits.wholeFetchTimeoutMs = ctx.endpoints.listPageReadLimitMs;
  // The read happens off the window thread, which keeps the windows painting
  // meanwhile; the read owns what it fills, as it may outlive a program that
  // ends under it.
  struct Read {
    Text page;
    FetchOutcome outcome;
  };
  auto read = std::make_shared<Read>();
  const Text address = state.ListPageUrl;
  ReadingLook reading(tk);
  if (!tk.AwaitOffWindowThread(
          [read, address, limits] { read->page = FetchPageText(address, limits, &read->outcome); }))
    return;
  reading.Restore();
  state.ListPageHtml = std::move(read->page);
  const FetchOutcome outcome = read->outcome;
  // A page that does not look like code page 936 is taken to be UTF-8 that
  // did not say so; an empty answer stays empty.
  if (Find(state.ListPageHtml, m.pageMarker) == -1) state.ListPageHtml = Utf8ToAnsi(state.ListPageHtml);

  CutEntriesOnWindowThread(ctx);

  for (int button : kDisableOrder) {
    Text& link = state.PackageLink(button);
    if (!link.empty()) continue;
    tk.SetProperty(kWindow, main_window::PackageButton(button), Property::Disabled, 1);
    link = m.noLink;
  }

  for (std::string_view control : kCaptionsWithoutBlanks) {
    Text caption = tk.GetText(kWindow, control, Property::Caption);
    tk.SetProperty(kWindow, control, Property::Caption, RemoveTexts(caption, m.blank));
  }
  // No address is no read: the prompt row before any model shows what an
  // empty page shows, and says nothing of a site it never asked.
  if (address.empty()) return;
  if (!outcome.complete) ShowReadFailed(tk, state);
  ReportSiteState(tk, state, outcome.complete);
}

}  // namespace detail

void ReadListPage(const AppContext& ctx) {
  ctx.toolkit->RunOnWindowThread([&ctx] { detail::ReadListPageOnWindowThread(ctx); });
}

void CutEntries(const AppContext& ctx) {
  ctx.toolkit->RunOnWindowThread([&ctx] { detail::CutEntriesOnWindowThread(ctx); });
}

}  // namespace kestrune
