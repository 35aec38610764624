// SPDX-License-Identifier: MIT
#pragma once

#include <array>

// The main window's control names, as its definition (main_window.cpp) gives
// them; every part and test that touches a control of this window names it
// through these. The download window has names of its own
// (download/download_window_names.h), some spelled alike.
namespace kestrune::main_window {

inline constexpr char kModelList[] = "组合框1";

// The five version slots, left to right: the label with the version's text,
// and its two package buttons, fastboot above recovery.
inline constexpr std::array<const char*, 5> kVersionLabels = {"标签1", "标签2", "标签3", "标签4", "标签5"};
// Buttons 2 to 11 in number order: 2 and 3 belong to slot 1, 4 and 5 to slot 2...
inline constexpr std::array<const char*, 10> kPackageButtons = {
    "按钮2", "按钮3", "按钮4", "按钮5", "按钮6", "按钮7", "按钮8", "按钮9", "按钮10", "按钮11",
};
inline constexpr int kFirstPackageButton = 2;
inline constexpr int kLastPackageButton = 11;
// The package button by its number, 2 to 11.
constexpr const char* PackageButton(int number) { return kPackageButtons[number - kFirstPackageButton]; }

inline constexpr char kNotice[] = "公告栏";
inline constexpr char kVersionCaption[] = "透明标签8";
inline constexpr char kStatusBar[] = "状态条1";
// The status bar's panel that names the connected phone, beside the designed
// two.
inline constexpr int kPhonePanel = 2;
// The right-click menu's entry that opens the download list (Ctrl+J).
inline constexpr char kDownloadListItem[] = "下载列表菜单项";

inline constexpr char kStartTimer[] = "时钟1";
inline constexpr char kNoticeTimer[] = "时钟2";
inline constexpr char kServerCheckTimer[] = "时钟3";
inline constexpr char kServerTextTimer[] = "时钟4";
// Shows the connected phone: the phones come and go on their own, and the
// version labels change under the list-page reader.
inline constexpr char kPhoneTimer[] = "手机时钟";

// Outside the client area: the two page-reading test buttons, the cut
// button, the scratch edit boxes the entries pass through, and the browsers.
inline constexpr char kTestButton1[] = "按钮1";
inline constexpr char kTestButton100[] = "按钮100";
inline constexpr char kCutButton[] = "按钮12";
inline constexpr std::array<const char*, 6> kScratchEditBoxes = {"编辑框1", "编辑框2", "编辑框3",
                                                                 "编辑框4", "编辑框5", "编辑框6"};
inline constexpr char kUpdateBrowser[] = "超文本浏览框1";
inline constexpr char kPromoBrowser[] = "超文本浏览框2";

}  // namespace kestrune::main_window
