// SPDX-License-Identifier: MIT
#pragma once

// The download list's control names, as its definition (download_list.cpp)
// gives them.
namespace kestrune::download_list {

inline constexpr char kTaskList[] = "下载任务列表";
inline constexpr char kPathLabel[] = "路径标签";
inline constexpr char kNoticeLabel[] = "提示标签";
inline constexpr char kPauseButton[] = "暂停按钮";
inline constexpr char kCancelButton[] = "取消按钮";
inline constexpr char kRetryButton[] = "重试按钮";
inline constexpr char kFolderButton[] = "打开文件夹按钮";
inline constexpr char kForgetButton[] = "移除记录按钮";
inline constexpr char kClearButton[] = "清除已完成按钮";
inline constexpr char kRefreshTimer[] = "刷新时钟";

// The row menu, and the keys of the list.
inline constexpr char kPauseItem[] = "暂停菜单项";
inline constexpr char kCancelItem[] = "取消菜单项";
inline constexpr char kRetryItem[] = "重试菜单项";
inline constexpr char kOpenFileItem[] = "打开文件菜单项";
inline constexpr char kFolderItem[] = "打开文件夹菜单项";
inline constexpr char kCopyLinkItem[] = "复制下载地址菜单项";
inline constexpr char kForgetItem[] = "移除记录菜单项";
inline constexpr char kDeleteKey[] = "删除键";

}  // namespace kestrune::download_list
