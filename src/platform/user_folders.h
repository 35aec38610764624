// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// Where the desktop keeps a user's things (the XDG base and user folders),
// and the files Kestrune keeps in its state folder. Read from the
// environment at each call; any thread that does not change the environment
// meanwhile.

namespace kestrune {

// $HOME, else the user's entry in the password database, else "/".
std::string HomeFolder();

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::string UserConfigFolder();

// The user's download folder: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of
// user-dirs.dirs in UserConfigFolder(), else ~/Downloads; spelt as
// NormalFolder spells it.
std::string UserDownloadFolder();

// One spelling for one folder, whatever the setting it came from: no ".",
// "..", doubled "/" or "/" at the end ("/" itself stays).
std::string NormalFolder(const std::string& folder);

// $XDG_STATE_HOME/kestrune, by default ~/.local/state/kestrune.
std::string DefaultStateFolder();

// $XDG_RUNTIME_DIR; empty when unset or not absolute.
std::string RuntimeFolder();

// The lock held beside `file` while a program owns it.
std::string LockFileFor(const std::string& file);

// Kestrune's files in its state folder; each name is spelled here only.
struct StatePaths {
  // `folder` empty: DefaultStateFolder().
  static StatePaths In(const std::string& folder = {});

  std::string folder;
  std::string downloadList;      // the download list
  std::string downloadListLock;  // held by the program that owns the list
  std::string listGeometry;      // where the download list window was left
  std::string aria2Config;       // the RPC secret of an aria2 Kestrune starts
  std::string aria2Session;      // what that aria2 reloads when started again
  std::string aria2Record;       // its process id and port
};

}  // namespace kestrune
