// SPDX-License-Identifier: MIT
#include "download/download_window.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/build_config.h"
#include "app/names.h"
#include "download/device_warning.h"
#include "download/download_window_names.h"
#include "download/package_room.h"
#include "text/codepage.h"
#include "web/url.h"

namespace kestrune {
namespace {

using namespace download_window;
constexpr const char* kLabel = kSizeLabel;
constexpr const char* kTimer = kSizeTimer;

// The download manager here is aria2: the user is told whether it is
// missing, and which package brings it, or whether it would not start or
// answer, which a program holding its port causes.
Text CannotStartText(const HandOffResult& result) {
  if (result.outcome == HandOffResult::Outcome::NotInstalled)
    return Ansi(
        "无法启动下载工具 aria2！\r\n\r\n你的电脑未安装 aria2。请先安装 aria2 软件包"
        "（例如：sudo apt install aria2），然后再试。");
  Text text = Ansi(
      "无法启动下载工具 aria2！\r\n\r\naria2 已安装，但无法启动或没有应答：它的端口可能已被"
      "其他程序占用，或 aria2 的配置有误。\r\n\r\n请检查后再试，或改用“从浏览器下载”。");
  if (!result.cause.empty()) text += Ansi("\r\n\r\n（") + Utf8ToAnsi(result.cause) + Ansi("）");
  return text;
}

// Nothing was handed over because the list could not keep it: the real
// cause, not aria2's port.
Text NotSavedText(const HandOffResult& result) {
  if (result.cause.empty()) return Ansi("另一个 Kestrune 正在使用下载列表，没有开始下载。");
  return Ansi("无法保存下载列表，没有开始下载：\r\n\r\n") + Utf8ToAnsi(result.cause);
}

// One hand-off to the engine, waited for off the window thread, which keeps
// painting meanwhile. Nothing when the program ended during the wait.
std::optional<HandOffResult> HandOffOnce(Toolkit& tk, const std::shared_ptr<DownloadTracker>& tracker,
                                         const SharedState& state, bool again, std::int64_t room) {
  auto result = std::make_shared<HandOffResult>();
  if (!tk.AwaitOffWindowThread([tracker, result, link = state.SelectedLink, fileName = state.SelectedFileName,
                                listPage = state.SelectedListPage, again,
                                room] { *result = tracker->HandOff(link, fileName, again, room, listPage); }))
    return std::nullopt;
  return *result;
}

// The same, asking first whether to go on when the download folder has less
// room than the size the page gave (and, for a fastboot package, its
// unpacking) needs, once: `roomAgreed` keeps the answer for the tries after.
// NoRoom when the user said no.
std::optional<HandOffResult> HandOff(Toolkit& tk, const std::shared_ptr<DownloadTracker>& tracker,
                                     const SharedState& state, bool again, bool& roomAgreed) {
  static const Text kTitle = Ansi("提示");
  const std::optional<std::int64_t> bytes = PackageBytesFromCaption(state.SelectedCaption);
  const std::int64_t room = bytes && !roomAgreed ? RoomNeeded(*bytes, state.SelectedFileName) : 0;
  std::optional<HandOffResult> result = HandOffOnce(tk, tracker, state, again, room);
  if (!result || result->outcome != HandOffResult::Outcome::NoRoom) return result;
  const Text question = NoRoomQuestion(*bytes, state.SelectedFileName, result->roomFree);
  if (tk.ShowMessage(question, MessageStyle::QuestionYesNo, kTitle) != MessageAnswer::Yes) return result;
  roomAgreed = true;
  return HandOffOnce(tk, tracker, state, again, 0);
}

// A package already followed in the list is not handed over again, which
// would leave a silent second copy: its row is shown instead, and a package
// that is complete and checked may be downloaded again when the user says
// so. The row to show once the window has closed; empty: none.
std::string HandToDownloadManager(Toolkit& tk, const SharedState& state, const Downloads& downloads) {
  static const Text kTitle = Ansi("提示");
  const std::shared_ptr<DownloadTracker>& tracker = downloads.tracker;
  bool roomAgreed = false;
  std::optional<HandOffResult> result = HandOff(tk, tracker, state, false, roomAgreed);
  if (!result) return {};
  if (result->outcome == HandOffResult::Outcome::AlreadyListed && result->state == TaskState::Cancelled) {
    // A cancelled download is no dead end: handed over again, it starts
    // again from the beginning, and the user is told so.
    tk.ShowMessage(Ansi("这个文件的下载已被取消，现在从头重新下载。"), MessageStyle::InformationOk, kTitle);
    result = HandOff(tk, tracker, state, true, roomAgreed);
    if (!result) return {};
  }
  if (result->outcome == HandOffResult::Outcome::AlreadyListed) {
    if (result->state != TaskState::Complete || result->check != CheckState::Passed) {
      tk.DestroyWindow(names::kDownloadWindow);
      return result->rowId;
    }
    static const Text kAgain = Ansi("这个文件已经下载完成并通过校验。\r\n\r\n要重新下载吗？");
    if (tk.ShowMessage(kAgain, MessageStyle::QuestionYesNo, kTitle) != MessageAnswer::Yes) {
      tk.DestroyWindow(names::kDownloadWindow);
      return result->rowId;
    }
    result = HandOff(tk, tracker, state, true, roomAgreed);
    if (!result) return {};
  }
  if (result->outcome == HandOffResult::Outcome::NotInstalled ||
      result->outcome == HandOffResult::Outcome::WouldNotStart) {
    tk.ShowMessage(CannotStartText(*result), MessageStyle::InformationOk, kTitle);
    // Tried again in every case: a manager the user started while the
    // message was open is found now.
    result = HandOff(tk, tracker, state, true, roomAgreed);
    if (!result) return {};
  }
  if (result->outcome == HandOffResult::Outcome::NotSaved)
    tk.ShowMessage(NotSavedText(*result), MessageStyle::InformationOk, kTitle);
  // aria2 runs and said no: its port and its set-up are not to blame, and
  // asking again gets the same answer.
  if (result->outcome == HandOffResult::Outcome::Refused)
    tk.ShowMessage(Ansi("aria2 没有接受这个下载（") + Utf8ToAnsi(result->cause) +
                       Ansi("）。\r\n\r\n下载地址可能有误。可以改用“从浏览器下载”或“复制下载地址”。"),
                   MessageStyle::InformationOk, kTitle);
  // aria2 is never given such a link; closing without a word would pass for
  // a download handed over.
  if (result->outcome == HandOffResult::Outcome::NotAWebLink)
    tk.ShowMessage(Ansi("无法交给 aria2 下载：这个下载地址不是 http 或 https 地址。\r\n\r\n"
                        "可以改用“复制下载地址”。"),
                   MessageStyle::InformationOk, kTitle);
  // NoRoom: the user chose not to download; nothing more to say.
  tk.DestroyWindow(names::kDownloadWindow);
  return result->outcome == HandOffResult::Outcome::Added ? result->rowId : std::string();
}

}  // namespace

WindowDef DownloadWindowDefinition() {
  WindowDef w;
  w.name = names::kDownloadWindow;
  w.caption = Ansi("选择下载方式");
  w.left = 50;
  w.top = 50;
  w.width = 293;
  w.height = 112;
  w.iconResource = build::kAppId;
  w.controls.push_back(MakeControl(kBrowserButton, ControlKind::Button, 16, 16, 80, 32, Ansi("从浏览器下载")));
  w.controls.push_back(MakeControl(kCopyButton, ControlKind::Button, 104, 16, 80, 32, Ansi("复制下载地址")));
  w.controls.push_back(MakeControl(kManagerButton, ControlKind::Button, 192, 16, 80, 32, Ansi("启动迅雷下载")));
  w.controls.push_back(MakeControl(kLabel, ControlKind::Label, 0, 56, 288, 24, Ansi("正在获取文件大小，请稍等...")));
  w.controls.push_back(MakeControl(kTimer, ControlKind::Timer, 0, 0, 0, 0, Text()));
  return w;
}

DownloadManagerConfig DownloadManagerConfigFor(const Endpoints& endpoints) {
  DownloadManagerConfig config;
  config.rpcPort = endpoints.aria2RpcPort;
  config.downloadFolder = endpoints.downloadDir;
  config.startIfMissing = endpoints.startDownloadManager;
  if (!endpoints.stateFolder.empty()) config.secretFile = endpoints.stateFolder + "/aria2.conf";
  return config;
}

void InstallDownloadWindow(const AppContext& ctx, const Downloads& downloads) {
  // Handlers hold the toolkit weakly: the toolkit holds the handlers.
  const std::weak_ptr<Toolkit> weak = ctx.toolkit;
  const std::shared_ptr<SharedState> state = ctx.state;
  Toolkit& tk = *ctx.toolkit;
  tk.DefineWindow(DownloadWindowDefinition());

  tk.SetHandler(names::kDownloadWindow, "", Event::Created, [weak, state, phones = ctx.phones] {
    auto toolkit = weak.lock();
    if (!toolkit) return;
    toolkit->SetProperty(names::kDownloadWindow, kTimer, Property::TimerPeriod, 1000);
    // Before the window offers anything: the user reads it with every way
    // out still open, closing the window among them.
    WarnOfOtherDevice(*toolkit, state->SelectedFileName, phones.get());
  });

  tk.SetHandler(names::kDownloadWindow, kTimer, Event::Tick, [weak, state] {
    auto toolkit = weak.lock();
    if (!toolkit) return;
    toolkit->SetProperty(names::kDownloadWindow, kTimer, Property::TimerPeriod, 0);
    toolkit->SetProperty(names::kDownloadWindow, kLabel, Property::Caption, state->SelectedCaption);
  });

  tk.SetHandler(names::kDownloadWindow, kBrowserButton, Event::Clicked, [weak, state] {
    auto toolkit = weak.lock();
    if (!toolkit) return;
    // The shell would open anything it is given; only web links go to it.
    // Any other is dropped by the toolkit without a word, which would leave
    // the click doing nothing the user could see.
    if (!IsWebAddress(state->SelectedLink)) {
      static const Text kNotWeb =
          Ansi("无法用浏览器打开：这个下载地址不是有效的 http 或 https 地址。\r\n\r\n可以改用“复制下载地址”。");
      toolkit->ShowMessage(kNotWeb, MessageStyle::InformationOk, Ansi("提示"));
      return;
    }
    // Without a browser the click would do nothing visible: the user gets the
    // link on the clipboard instead, and is told so.
    toolkit->OpenUrl(state->SelectedLink, [weak, link = state->SelectedLink] {
      static const Text kNoBrowser =
          Ansi("无法打开浏览器！\r\n\r\n下载地址已复制到剪贴板，请粘贴到浏览器的地址栏中下载。");
      static const Text kTitle = Ansi("提示");
      auto tk = weak.lock();
      if (!tk) return;
      tk->SetClipboardText(link);
      tk->ShowMessage(kNoBrowser, MessageStyle::InformationOk, kTitle);
    });
  });

  tk.SetHandler(names::kDownloadWindow, kCopyButton, Event::Clicked, [weak, state] {
    static const Text kCopied = Ansi("文件下载地址已复制！");
    static const Text kTitle = Ansi("复制地址提示");
    auto toolkit = weak.lock();
    if (!toolkit) return;
    toolkit->SetClipboardText(state->SelectedLink);
    toolkit->ShowMessage(kCopied, MessageStyle::InformationOk, kTitle);
    toolkit->DestroyWindow(names::kDownloadWindow);
  });

  tk.SetHandler(names::kDownloadWindow, kManagerButton, Event::Clicked, [weak, state, downloads] {
    auto toolkit = weak.lock();
    if (!toolkit || !downloads.tracker) return;
    // The list comes up only once the download window is gone: under a
    // modal window it would be out of the user's reach.
    const std::string row = HandToDownloadManager(*toolkit, *state, downloads);
    if (!row.empty() && downloads.list) downloads.list->Show(row);
  });
}

}  // namespace kestrune
