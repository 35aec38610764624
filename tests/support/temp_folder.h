// SPDX-License-Identifier: MIT
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// A folder of the test's own that goes with it, and small file helpers.

namespace kestrune::test {

// Owns one newly made folder under the system temp directory for as long as it lives; copying is
// deleted, so no second object removes the same folder.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-dl-XXXXXX").string();
    // mkdtemp fills in the six X's of the pattern in place and creates the folder; if it fails,
    // path_ stays empty and every path built from it starts with "/".
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failing removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // Only joins the strings, and the file need not exist: "a.txt" under "/tmp/kestrune-dl-ab12cd"
  // gives "/tmp/kestrune-dl-ab12cd/a.txt".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, so a missing file is told apart from an empty one.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
  // Creates or truncates the file; a failure to open or write is not reported.
  std::ofstream(path, std::ios::binary) << content;
}

// Names of the files in `folder`, aria2's control files included.
inline std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a missing folder ends the loop at once and gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  // Sorted, so tests can compare against a fixed list whatever order the directory gives.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrune::test
