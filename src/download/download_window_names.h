// SPDX-License-Identifier: MIT
#pragma once

// The download window's control names, as its definition
// (download_window.cpp) gives them. The label and the timer share their names
// with controls of the main window; they are not the same controls.
namespace kestrune::download_window {

inline constexpr char kBrowserButton[] = "百度网盘下载";
inline constexpr char kCopyButton[] = "复制下载地址";
inline constexpr char kManagerButton[] = "启动软件下载";
inline constexpr char kSizeLabel[] = "标签1";
inline constexpr char kSizeTimer[] = "时钟4";

}  // namespace kestrune::download_window
