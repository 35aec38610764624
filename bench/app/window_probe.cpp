// SPDX-License-Identifier: MIT
// Starts a program on the X display and measures it from outside:
//   first_frame_ms  from the start until its first top-level window is mapped
//                   and has something drawn in it (more than one colour),
//                   looked at each time drawing damages the window,
//   frame_cpu_ms    the CPU time all its threads had used by then, those that
//                   had ended too (its process CPU clock): the work done for
//                   the frame, apart from how fast the machine ran it,
//   cpu_percent     its user + system time over an idle period, as a share
//                   of one core,
//   x_cpu_percent   the X server's time over the same period (drawing is
//                   done there), when its process id is given,
//   start_rss_kb    its peak resident memory (VmHWM) one second after the
//                   first frame, before the idle period: start-up alone,
//   peak_rss_kb     the same at the end of the idle period.
//
// Usage: window_probe IDLE_SECONDS XSERVER_PID|0 PROGRAM [ARGUMENTS...]
// With PROBE_SMAPS=FILE, the program's /proc/<pid>/smaps is copied to
// FILE.start one second after the first frame and to FILE.end at the end of
// the idle period, for what is resident by library.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User + system time of a process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Time on a CPU of every thread of a process so far, threads that have ended
// included, in milliseconds.
double ThreadsCpuMs(pid_t pid) {
  clockid_t clock = 0;
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void CopySmaps(pid_t pid, const char* suffix) {
  const char* to = std::getenv("PROBE_SMAPS");
  if (to == nullptr || *to == '\0') return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream(std::string(to) + suffix) << in.rdbuf();
}

pid_t WindowPid(Display* display, Window window) {
  static const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

bool HasContent(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  int different = 0;
  for (int y = 0; y < attributes.height; y += 2)
    for (int x = 0; x < attributes.width; x += 2)
      if (XGetPixel(image, x, y) != first) ++different;
  XDestroyImage(image);
  return different > 50;
}

// The next event, waiting for one up to 10 ms; false when none came.
bool NextEvent(Display* display, XEvent& event) {
  if (XPending(display) == 0) {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, 10);
    if (XPending(display) == 0) return false;
  }
  XNextEvent(display, &event);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IDLE_SECONDS XSERVER_PID|0 PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const int idleSeconds = std::atoi(argv[1]);
  const pid_t xserver = static_cast<pid_t>(std::atol(argv[2]));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }

  Window window = 0;
  const auto deadline = start + std::chrono::seconds(30);
  while (window == 0 && Clock::now() < deadline) {
    XEvent event;
    if (!NextEvent(display, event)) continue;
    if (event.type == MapNotify && WindowPid(display, event.xmap.window) == child) window = event.xmap.window;
  }
  if (window == 0) {
    std::fprintf(stderr, "no window appeared\n");
    kill(child, SIGKILL);
    return 1;
  }
  const auto mapped = Clock::now();
  // Drawing into the window reports damage: the window is looked at only
  // then, not polled, since reading back the whole window takes the X server
  // and this probe about a millisecond each time, out of the two the program
  // being measured shares with them.
  int damageEvent = 0, damageError = 0;
  int damageMajor = 1, damageMinor = 1;  // the server answers requests of the version asked for first
  if (!XDamageQueryExtension(display, &damageEvent, &damageError) ||
      !XDamageQueryVersion(display, &damageMajor, &damageMinor)) {
    std::fprintf(stderr, "the X server has no DAMAGE extension\n");
    kill(child, SIGKILL);
    return 1;
  }
  const Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  XSync(display, False);
  bool drawnYet = HasContent(display, window);
  while (!drawnYet && Clock::now() < deadline) {
    XEvent event;
    if (!NextEvent(display, event) || event.type != damageEvent + XDamageNotify) continue;
    XDamageSubtract(display, damage, None, None);
    drawnYet = HasContent(display, window);
  }
  const auto drawn = Clock::now();
  const double frameCpuMs = ThreadsCpuMs(child);
  // The damage object goes with this connection.

  // Let start-up work settle before the idle period begins.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long startPeak = PeakRssKb(child);
  CopySmaps(child, ".start");
  const long long cpuBefore = CpuTicks(child);
  const long long xBefore = xserver > 0 ? CpuTicks(xserver) : 0;
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double idleMs = Ms(Clock::now() - idleStart);
  const long long cpuAfter = CpuTicks(child);
  const long long xAfter = xserver > 0 ? CpuTicks(xserver) : 0;
  const long peak = PeakRssKb(child);
  CopySmaps(child, ".end");

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  XCloseDisplay(display);

  const double tickMs = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf(
      "first_frame_ms=%.1f mapped_ms=%.1f frame_cpu_ms=%.1f cpu_percent=%.2f x_cpu_percent=%.2f start_rss_kb=%ld "
      "peak_rss_kb=%ld\n",
      Ms(drawn - start), Ms(mapped - start), frameCpuMs,
      100.0 * static_cast<double>(cpuAfter - cpuBefore) * tickMs / idleMs,
      xserver > 0 ? 100.0 * static_cast<double>(xAfter - xBefore) * tickMs / idleMs : 0.0, startPeak, peak);
  return 0;
}
