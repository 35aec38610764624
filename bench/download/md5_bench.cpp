// SPDX-License-Identifier: MIT

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/package_check.h"

// The package check's MD5 against coreutils' md5sum on the same file, in one
// run: a process of its own pays for one exec, which is nothing next to a
// gigabyte, so the two differ by their digest loops and their reads. The rounds
// alternate so that whatever else the machine does hits both alike, and the
// file is read once before timing so both read from the page cache.
//
//   kestrune_bench_md5            MD5_BENCH_MB=1024 (file size) MD5_ROUNDS=5

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* value = ::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// Incompressible and cheap to make: no storage layer can take a shortcut.
bool WriteRandomFile(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < bytes && out;) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(bytes - written, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    written += static_cast<std::uint64_t>(n);
  }
  return static_cast<bool>(out.flush());
}

std::optional<std::string> Md5sum(const std::string& path) {
  FILE* pipe = ::popen(("exec md5sum '" + path + "'").c_str(), "r");
  if (!pipe) return std::nullopt;
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !got) return std::nullopt;
  return std::string(line, 32);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintSummary(const char* label, const std::vector<double>& values, const char* unit) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::printf("  %-22s median %8.2f %s  (range %.2f-%.2f)\n", label, Median(values), unit, *low, *high);
}

}  // namespace

int main() {
  const int megabytes = std::max(1, EnvInt("MD5_BENCH_MB", 1024));
  const int rounds = std::max(1, EnvInt("MD5_ROUNDS", 5));
  const std::uint64_t bytes = std::uint64_t(megabytes) << 20;

  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-md5-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::perror("mkdtemp"), 1;
  const std::string folder = pattern;
  const std::string path = folder + "/package.tgz";
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  } cleanup{folder};

  std::printf("MD5 of a %d MiB file in %s, %d rounds, page cache warm\n", megabytes, folder.c_str(), rounds);
  if (!WriteRandomFile(path, bytes)) return std::fprintf(stderr, "could not write %s\n", path.c_str()), 1;
  const std::optional<std::string> expected = Md5sum(path);  // also warms the page cache
  if (!expected) return std::fprintf(stderr, "md5sum failed\n"), 1;

  // As the download list would use it: a progress callback that keeps the
  // last figure.
  std::atomic<int> lastPercent{0};
  auto progress = [&](int percent) { lastPercent.store(percent, std::memory_order_relaxed); };
  const double mb = double(bytes) / 1e6;
  std::vector<double> ours, theirs, ratios;
  for (int round = 1; round <= rounds; ++round) {
    const auto t0 = Clock::now();
    const std::optional<std::string> a = kestrune::Md5OfFile(path, progress);
    const auto t1 = Clock::now();
    const std::optional<std::string> b = Md5sum(path);
    const auto t2 = Clock::now();
    if (a != expected || b != expected || lastPercent != 100)
      return std::fprintf(stderr, "digests disagree in round %d\n", round), 1;
    const double oursMBs = mb / std::chrono::duration<double>(t1 - t0).count();
    const double theirsMBs = mb / std::chrono::duration<double>(t2 - t1).count();
    ours.push_back(oursMBs);
    theirs.push_back(theirsMBs);
    ratios.push_back(oursMBs / theirsMBs);
    std::printf("  round %d: Md5OfFile %7.1f MB/s, md5sum %7.1f MB/s, ratio %.3f\n", round, oursMBs, theirsMBs,
                oursMBs / theirsMBs);
  }
  PrintSummary("Md5OfFile", ours, "MB/s");
  PrintSummary("md5sum", theirs, "MB/s");
  PrintSummary("Md5OfFile / md5sum", ratios, "x   ");
  return 0;
}
