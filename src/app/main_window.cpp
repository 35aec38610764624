// SPDX-License-Identifier: MIT
#include "app/main_window.h"

#include <array>
#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "app/build_config.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "device/device_match.h"
#include "device/phone.h"
#include "text/codepage.h"
#include "web/fetch.h"

namespace kestrune {
namespace {

using namespace main_window;

constexpr const char* kMain = names::kMainWindow;
constexpr int kStatusPanel = 1;

ControlDef Timer(std::string name, int period) {
  ControlDef c = MakeControl(std::move(name), ControlKind::Timer, 0, 0, 0, 0);
  c.timerPeriod = period;
  return c;
}

ControlDef PackageButton(std::string name, int left, int top, int width) {
  static const Text kPrompt = Ansi("请选择手机版本");
  ControlDef c = MakeControl(std::move(name), ControlKind::Button, left, top, width, 32, kPrompt);
  c.cursor = Cursor::Hand;
  return c;
}

// ---- The scrolling notice ----

void MoveNotice(Toolkit& tk, std::chrono::system_clock::time_point now) {
  static const Text kPrefix = Ansi("测试软件！");
  tk.SetProperty(kMain, kNotice, Property::Caption, kPrefix + NoticeDateTime(now));
  const auto length = tk.GetText(kMain, kNotice, Property::Caption).size();
  tk.SetProperty(kMain, kNotice, Property::Width, static_cast<int>(static_cast<double>(length) * 6.0));
  const double left = tk.GetInt(kMain, kNotice, Property::Left);
  const double width = tk.GetInt(kMain, kNotice, Property::Width);
  // The notice wraps when its right edge arrives at 0, and also when a width
  // change has carried it past 0: it moves left a pixel a tick and its width
  // never grows enough to bring the sum back, so waiting for an exact 0 would
  // lose the notice for good.
  if (left + width <= 0.0000001) tk.SetProperty(kMain, kNotice, Property::Left, 750);
  tk.SetProperty(kMain, kNotice, Property::Left, tk.GetInt(kMain, kNotice, Property::Left) - 1);
}

// ---- The catalogue site check behind the status texts ----

enum Outcome { kPending, kAnswered, kSilent };

struct ServerCheck {
  std::atomic<int> outcome{kPending};
  // Set by 时钟4 when it wants the result shown; whoever clears it shows it.
  std::atomic<bool> textWanted{false};
};

// Window thread only: the check that the last tick of 时钟3 started.
struct StatusChain {
  std::shared_ptr<ServerCheck> current;
};

bool ServerAnswers(const Text& address) {
  FetchLimits limits;
  limits.connectTimeoutMs = 5000;
  limits.stallTimeoutMs = 5000;
  Text responseHeaders;
  FetchPage(address, 0, {}, nullptr, nullptr, nullptr, nullptr, /*noRedirect=*/true, nullptr, nullptr, &responseHeaders,
            limits);
  // Any HTTP answer at all shows the site is there; an error status too.
  return responseHeaders.rfind("HTTP/", 0) == 0;
}

void ShowServerState(Toolkit& tk, bool answered) {
  static const Text kConnected = Ansi("已连接到小米服务器！");
  static const Text kUnreachable = Ansi("无法连接到小米服务器！");
  tk.SetStatusText(kMain, kStatusBar, kStatusPanel, answered ? kConnected : kUnreachable);
}

std::shared_ptr<ServerCheck> StartServerCheck(Toolkit& tk, const std::weak_ptr<Toolkit>& weak, const Text& address) {
  auto check = std::make_shared<ServerCheck>();
  tk.StartThread([weak, check, address] {
    const bool answered = ServerAnswers(address);
    check->outcome = answered ? kAnswered : kSilent;
    if (check->textWanted.exchange(false))
      if (auto toolkit = weak.lock()) ShowServerState(*toolkit, answered);
  });
  return check;
}

// ---- The connected phone ----

// Window thread only: what the phone's panel and markers show now, so that
// an unchanged second touches no widget.
struct PhoneView {
  Text status;
  std::array<Text, 5> captions;
  std::array<Text, 5> markers;
};

void ShowPhones(Toolkit& tk, const std::vector<Phone>& phones, PhoneView& view) {
  static const Text kCurrent = Ansi("（当前）");
  const Text status = PhoneStatusText(phones);
  if (status != view.status) tk.SetStatusText(kMain, kStatusBar, kPhonePanel, status);
  view.status = status;
  const Phone* shown = ShownPhone(phones);
  const Text version = shown != nullptr && shown->state == PhoneState::Ready ? shown->romVersion : Text();
  for (std::size_t slot = 0; slot < kVersionLabels.size(); ++slot) {
    const Text caption = tk.GetText(kMain, kVersionLabels[slot], Property::Caption);
    const Text marker = CaptionNamesVersion(caption, version) ? kCurrent : Text();
    // A new caption has dropped the old marker already. A marker is set again
    // each second all the same: a pick writes "reading" and then, as often as
    // not, the caption it replaced, all between two ticks, and that dropped
    // the marker too. The same marker again touches no widget.
    if (caption == view.captions[slot] && marker.empty() && view.markers[slot].empty()) continue;
    tk.SetCaptionMarker(kMain, kVersionLabels[slot], marker);
    view.captions[slot] = caption;
    view.markers[slot] = marker;
  }
}

}  // namespace

Text NoticeDateTime(std::chrono::system_clock::time_point when) {
  static const Text kYear = Ansi("年"), kMonth = Ansi("月"), kDay = Ansi("日");
  static const Text kHour = Ansi("时"), kMinute = Ansi("分"), kSecond = Ansi("秒");
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  Text text = std::to_string(local.tm_year + 1900) + kYear + std::to_string(local.tm_mon + 1) + kMonth +
              std::to_string(local.tm_mday) + kDay;
  const Text hour = std::to_string(local.tm_hour) + kHour;
  const Text minute = std::to_string(local.tm_min) + kMinute;
  if (local.tm_sec != 0)
    text += hour + minute + std::to_string(local.tm_sec) + kSecond;
  else if (local.tm_min != 0)
    text += hour + minute;
  else if (local.tm_hour != 0)
    text += hour;
  return text;
}

WindowDef MainWindowDefinition() { return MainWindowDefinition({}); }

WindowDef MainWindowDefinition(const std::vector<Text>& modelItems) {
  WindowDef w;
  w.name = kMain;
  w.caption = Ansi("Kestrune（与官方同步）");
  w.width = 841;
  w.height = 235;
  w.centred = true;
  w.fixedFrame = true;
  w.minimizeButton = true;
  w.maximizeButton = false;
  w.iconResource = build::kAppId;

  ControlDef combo = MakeControl(kModelList, ControlKind::ComboBox, 8, 8, 824, 20);
  combo.items = modelItems;
  combo.selected = modelItems.empty() ? -1 : 0;
  combo.hasTextColour = true;
  combo.textColour = {255, 0, 0};
  combo.hasBackground = true;
  combo.background = {0, 255, 0};
  combo.cursor = Cursor::Hand;
  w.controls.push_back(combo);

  // A slot every 160 pixels, as designed, but for the last one: its label
  // sits 8 pixels further right and its buttons are 8 pixels wider.
  constexpr std::array<int, 5> kLabelLefts = {16, 176, 336, 496, 664};
  constexpr std::array<int, 5> kButtonLefts = {16, 176, 336, 496, 656};
  for (std::size_t slot = 0; slot < kVersionLabels.size(); ++slot)
    w.controls.push_back(MakeControl(kVersionLabels[slot], ControlKind::Label, kLabelLefts[slot], 40, 152, 24));
  for (std::size_t slot = 0; slot < kVersionLabels.size(); ++slot) {
    const int width = slot + 1 == kVersionLabels.size() ? 160 : 152;
    w.controls.push_back(PackageButton(kPackageButtons[2 * slot], kButtonLefts[slot], 72, width));
    w.controls.push_back(PackageButton(kPackageButtons[2 * slot + 1], kButtonLefts[slot], 112, width));
  }

  ControlDef notice = MakeControl(kNotice, ControlKind::Label, 0, 160, 48, 24, Ansi("测试版本"));
  notice.hasBackground = true;
  notice.background = {255, 0, 0};
  w.controls.push_back(notice);

  w.controls.push_back(MakeControl(kVersionCaption, ControlKind::TransparentLabel, 656, 160, 120, 20,
                                   Ansi(std::string("v") + build::kVersion)));

  ControlDef bar = MakeControl(kStatusBar, ControlKind::StatusBar, 0, 186, 836, 20);
  // The third panel names the connected phone; the second, designed 800
  // wide, gives it room: its texts are short.
  bar.panels = {{70, Ansi("服务器状态")}, {430, Ansi("正在检测软件版本....")}, {336, Text()}};
  w.controls.push_back(bar);

  w.controls.push_back(Timer(kStartTimer, 0));
  w.controls.push_back(Timer(kNoticeTimer, 20));
  w.controls.push_back(Timer(kServerCheckTimer, 0));
  w.controls.push_back(Timer(kServerTextTimer, 0));
  w.controls.push_back(Timer(kPhoneTimer, 1000));

  // Beside the designed controls: the way to the downloads handed over.
  ControlDef listItem = MakeControl(kDownloadListItem, ControlKind::MenuItem, 0, 0, 0, 0, Ansi("下载列表"));
  listItem.shortcut = "Ctrl+J";
  w.controls.push_back(listItem);

  // Outside the client area: test buttons, scratch edit boxes, browsers.
  w.controls.push_back(MakeControl(kTestButton1, ControlKind::Button, 392, 472, 160, 32, Ansi("小米Note 双网通")));
  w.controls.push_back(
      MakeControl(kTestButton100, ControlKind::Button, 568, 464, 160, 32, Ansi("小米Note顶配版-开发版")));
  w.controls.push_back(MakeControl(kCutButton, ControlKind::Button, 856, 40, 80, 32));
  for (std::size_t i = 0; i < kScratchEditBoxes.size(); ++i)
    w.controls.push_back(
        MakeControl(kScratchEditBoxes[i], ControlKind::EditBox, 128 + 40 * static_cast<int>(i), 480, 32, 32));
  w.controls.push_back(MakeControl(kUpdateBrowser, ControlKind::WebBrowser, 248, 352, 100, 100));
  w.controls.push_back(MakeControl(kPromoBrowser, ControlKind::WebBrowser, 600, 288, 100, 100));
  return w;
}

void InstallMainWindow(const AppContext& ctx, LocalClock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // Handlers hold the toolkit weakly: the toolkit holds the handlers.
  const std::weak_ptr<Toolkit> weak = ctx.toolkit;
  const std::shared_ptr<SharedState> state = ctx.state;
  Toolkit& tk = *ctx.toolkit;

  tk.SetHandler(kMain, "", Event::Created, [weak, state] {
    auto toolkit = weak.lock();
    if (!toolkit) return;
    // Read from the control: the window definition is the one place that
    // holds the program's version.
    state->LocalVersion = toolkit->GetText(kMain, kVersionCaption, Property::Caption);
    toolkit->SetProperty(kMain, kStartTimer, Property::TimerPeriod, 3000);
  });

  tk.SetHandler(kMain, kNoticeTimer, Event::Tick, [weak, clock] {
    if (auto toolkit = weak.lock()) MoveNotice(*toolkit, clock());
  });

  auto chain = std::make_shared<StatusChain>();
  const Text siteAddress = ctx.endpoints.catalogueBaseUrl + "/";

  tk.SetHandler(kMain, kServerCheckTimer, Event::Tick, [weak, chain, siteAddress] {
    static const Text kChecking = Ansi("正在检测服务器状态！");
    auto toolkit = weak.lock();
    if (!toolkit) return;
    toolkit->SetProperty(kMain, kServerCheckTimer, Property::TimerPeriod, 0);
    toolkit->SetStatusText(kMain, kStatusBar, kStatusPanel, kChecking);
    chain->current = StartServerCheck(*toolkit, weak, siteAddress);
    toolkit->SetProperty(kMain, kServerTextTimer, Property::TimerPeriod, 1500);
  });

  tk.SetHandler(kMain, kServerTextTimer, Event::Tick, [weak, chain, siteAddress] {
    auto toolkit = weak.lock();
    if (!toolkit) return;
    toolkit->SetProperty(kMain, kServerTextTimer, Property::TimerPeriod, 0);
    // Armed without a check of 时钟3 before it: check now, show it when done.
    if (!chain->current) chain->current = StartServerCheck(*toolkit, weak, siteAddress);
    const std::shared_ptr<ServerCheck> check = chain->current;
    check->textWanted = true;
    const int outcome = check->outcome;
    // Done already: show it here. Still running: the check shows it itself.
    if (outcome != kPending && check->textWanted.exchange(false)) ShowServerState(*toolkit, outcome == kAnswered);
  });

  if (ctx.phones) {
    tk.SetHandler(kMain, kPhoneTimer, Event::Tick, [weak, phones = ctx.phones, view = std::make_shared<PhoneView>()] {
      if (auto toolkit = weak.lock()) ShowPhones(*toolkit, phones->Phones(), *view);
    });
  }
}

}  // namespace kestrune
