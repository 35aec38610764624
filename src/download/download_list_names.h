// SPDX-License-Identifier: MIT
#pragma once

// The download list's control names, as its definition (download_list.cpp)
// gives them.
namespace kestrune::download_list {

inline constexpr char kTaskList[] = "下载任务列表";
inline constexpr char kPauseButton[] = "暂停按钮";
inline constexpr char kCancelButton[] = "取消按钮";
inline constexpr char kRetryButton[] = "重试按钮";
inline constexpr char kFolderButton[] = "打开文件夹按钮";
inline constexpr char kForgetButton[] = "移除记录按钮";
inline constexpr char kRefreshTimer[] = "刷新时钟";

}  // namespace kestrune::download_list
