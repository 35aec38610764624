// SPDX-License-Identifier: MIT
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace kestrune {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string AbsoluteEnv(const char* name) {
  std::string value = Env(name);
  return !value.empty() && value.front() == '/' ? value : std::string();
}

}  // namespace

std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string UserConfigFolder() {
  const std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
  return config.empty() ? HomeFolder() + "/.config" : config;
}

std::string NormalFolder(const std::string& folder) {
  std::string normal = std::filesystem::path(folder).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string UserDownloadFolder() {
  const std::string home = NormalFolder(HomeFolder());
  if (std::string set = AbsoluteEnv("XDG_DOWNLOAD_DIR"); !set.empty()) return NormalFolder(set);
  std::ifstream in(UserConfigFolder() + "/user-dirs.dirs");
  std::string line;
  static const std::string key = "XDG_DOWNLOAD_DIR=";
  std::string chosen;
  // The file is shell syntax, and the desktop's own reader takes the last
  // setting of a name, with its backslash escapes undone (xdg-user-dirs-update
  // writes a folder called a"b as "$HOME/a\"b").
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string_view raw = std::string_view(line).substr(key.size());
    const bool quoted = !raw.empty() && raw.front() == '"';
    if (quoted) raw.remove_prefix(1);
    std::string value;
    if (raw.rfind("$HOME", 0) == 0) {
      value = home;
      raw.remove_prefix(5);
    } else if (raw.empty() || raw.front() != '/') {
      continue;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (quoted && raw[i] == '"') break;
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    chosen = std::move(value);
  }
  // A folder equal to home means "no download folder" to the desktop.
  if (!chosen.empty() && NormalFolder(chosen) != home) return NormalFolder(chosen);
  return NormalFolder(home + "/Downloads");
}

std::string DefaultStateFolder() {
  // Not the runtime folder: that goes at logout while the manager may live
  // on, and a manager whose secret is lost can be neither used nor replaced.
  const std::string state = AbsoluteEnv("XDG_STATE_HOME");
  return (state.empty() ? HomeFolder() + "/.local/state" : state) + "/kestrune";
}

std::string RuntimeFolder() { return AbsoluteEnv("XDG_RUNTIME_DIR"); }

std::string LockFileFor(const std::string& file) { return file + ".lock"; }

StatePaths StatePaths::In(const std::string& folder) {
  StatePaths paths;
  paths.folder = folder.empty() ? DefaultStateFolder() : folder;
  paths.downloadList = paths.folder + "/downloads.json";
  paths.downloadListLock = LockFileFor(paths.downloadList);
  paths.listGeometry = paths.folder + "/download-list-geometry";
  paths.aria2Config = paths.folder + "/aria2.conf";
  paths.aria2Session = paths.folder + "/aria2.session";
  paths.aria2Record = paths.folder + "/aria2.pid";
  return paths;
}

}  // namespace kestrune
