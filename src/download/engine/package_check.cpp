// SPDX-License-Identifier: MIT
#include "download/engine/package_check.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace kestrune {
namespace {

bool IsTokenField(std::string_view field) {
  if (field.size() != 10) return false;
  bool letter = false;
  for (char c : field) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isxdigit(u)) return false;
    letter = letter || !std::isdigit(u);
  }
  return letter;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// libcrypto's digest functions, loaded by name at the first check rather
// than linked: most runs never check a package, and the library is 3 MB
// resident that the program would otherwise carry from before main. Only the
// EVP calls are needed, with their types as libcrypto 3 declares them.
struct EvpMd;
struct EvpMdCtx;

struct Crypto {
  EvpMd* (*md_fetch)(void* libctx, const char* algorithm, const char* properties) = nullptr;
  EvpMdCtx* (*ctx_new)() = nullptr;
  void (*ctx_free)(EvpMdCtx*) = nullptr;
  int (*init)(EvpMdCtx*, const EvpMd*, void* engine) = nullptr;
  int (*update)(EvpMdCtx*, const void*, std::size_t) = nullptr;
  int (*final)(EvpMdCtx*, unsigned char*, unsigned int*) = nullptr;
  // Fetched once: a fetched method is immutable and may be shared by threads.
  const EvpMd* md5 = nullptr;
};

template <typename F>
bool Resolve(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

Crypto LoadCrypto() {
  // Never closed: checks on other threads may still be using it.
  void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  Crypto c;
  const bool complete =
      Resolve(library, "EVP_MD_fetch", c.md_fetch) && Resolve(library, "EVP_MD_CTX_new", c.ctx_new) &&
      Resolve(library, "EVP_MD_CTX_free", c.ctx_free) && Resolve(library, "EVP_DigestInit_ex", c.init) &&
      Resolve(library, "EVP_DigestUpdate", c.update) && Resolve(library, "EVP_DigestFinal_ex", c.final);
  if (!complete) return {};
  c.md5 = c.md_fetch(nullptr, "MD5", nullptr);
  return c.md5 != nullptr ? c : Crypto{};
}

const Crypto& TheCrypto() {
  static const Crypto crypto = LoadCrypto();
  return crypto;
}

struct CtxFree {
  void (*free)(EvpMdCtx*);
  void operator()(EvpMdCtx* ctx) const { free(ctx); }
};

constexpr unsigned kMd5Size = 16;

// Large enough that the cost of each read(2) call and digest update vanishes
// next to hashing the bytes.
constexpr std::size_t kReadSize = std::size_t{1} << 20;

}  // namespace

std::optional<std::string> Md5TokenOf(std::string_view fileName) {
  std::string_view token;
  std::size_t start = 0;
  while (start <= fileName.size()) {
    std::size_t end = fileName.find_first_of("_.", start);
    if (end == std::string_view::npos) end = fileName.size();
    const std::string_view field = fileName.substr(start, end - start);
    if (IsTokenField(field)) {
      if (!token.empty()) return std::nullopt;  // two candidates: no way to tell which is the digest
      token = field;
    }
    start = end + 1;
  }
  if (token.empty()) return std::nullopt;
  std::string lower(token);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::optional<std::string> Md5OfFile(const std::string& path, const std::function<void(int)>& progress,
                                     const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };

  const Crypto& crypto = TheCrypto();
  if (crypto.md5 == nullptr) return std::nullopt;
  std::unique_ptr<EvpMdCtx, CtxFree> ctx(crypto.ctx_new(), CtxFree{crypto.ctx_free});
  if (!ctx || crypto.init(ctx.get(), crypto.md5, nullptr) != 1) return std::nullopt;

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  // Doubles the kernel's read-ahead: packages are read once, front to back.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto size = static_cast<unsigned long long>(std::max<off_t>(info.st_size, 0));

  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
  unsigned long long done = 0;
  int told = 0;
  if (progress) progress(0);
  for (;;) {
    if (stopped()) return std::nullopt;
    const ssize_t got = ::read(fd, buffer.get(), kReadSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    if (crypto.update(ctx.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
    done += static_cast<unsigned long long>(got);
    if (progress && size > 0) {
      // A file still growing (a download not yet finished) must not reach 100
      // before its end is read.
      const int percent = static_cast<int>(std::min<unsigned long long>(done * 100 / size, 99));
      if (percent > told) progress(told = percent);
    }
  }

  unsigned char digest[64];  // room for any digest, though MD5 fills 16
  unsigned int length = 0;
  if (crypto.final(ctx.get(), digest, &length) != 1 || length != kMd5Size) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  if (progress) progress(100);
  return hex;
}

}  // namespace kestrune
