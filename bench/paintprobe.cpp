// paintprobe: starts a viewer and measures, from outside, when its windows show a picture.
//   paintprobe WINDOWS -- COMMAND ARGS...
// The picture is expected to be mostly of one strong magenta (red and blue high, green low),
// a colour no window decoration uses. The X screen is read through shared memory every
// couple of milliseconds; a top-level window counts as painted once a fair share of it is
// magenta. Prints one line: milliseconds until the first window was painted, until WINDOWS
// windows were, and the program's peak resident memory (kB, VmHWM) at that moment; then
// ends the program. Exit 1 when the windows do not paint within 30 s.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool Magenta(unsigned long p) {
  const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return r > 150 && b > 150 && g < 120;
}

long PeakKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Every viewable top-level window (and the viewable children of unmapped-frame windows a
// window manager would add: without one, the program's windows are the root's children).
void Windows(Display* d, Window root, std::vector<XWindowAttributes>& out) {
  out.clear();
  Window r, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.width > 50 && a.height > 50)
      out.push_back(a);
  }
  if (kids) XFree(kids);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: paintprobe WINDOWS -- COMMAND ARGS...\n");
    return 2;
  }
  const int want = std::atoi(argv[1]);
  Display* d = XOpenDisplay(nullptr);
  if (!d || !XShmQueryExtension(d)) {
    std::fprintf(stderr, "paintprobe: no X display with shared memory\n");
    return 2;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, sw, sh);
  shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(d, &shm);
  shmctl(shm.shmid, IPC_RMID, nullptr);

  const Clock::time_point t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  double first = -1, all = -1;
  long peak = -1;
  std::vector<XWindowAttributes> wins;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < 30) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;  // it ended before painting
    Windows(d, root, wins);
    XShmGetImage(d, root, img, 0, 0, AllPlanes);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    int painted = 0;
    for (const XWindowAttributes& a : wins) {
      long seen = 0, hits = 0;
      for (int y = std::max(0, a.y); y < std::min(sh, a.y + a.height); y += 4)
        for (int x = std::max(0, a.x); x < std::min(sw, a.x + a.width); x += 4) {
          ++seen;
          hits += Magenta(XGetPixel(img, x, y));
        }
      // A tenth of the window, or a good patch of a large one (a viewer's side panels).
      if (seen > 0 && (hits * 10 >= seen || hits >= 4000)) ++painted;
    }
    if (painted > 0 && first < 0) first = ms;
    if (painted >= want) {
      all = ms;
      peak = PeakKB(pid);
      break;
    }
    usleep(1000);
  }
  // Keep going a little: memory may still grow after the paint (a second copy, a cache).
  if (all >= 0) {
    usleep(300 * 1000);
    const long later = PeakKB(pid);
    if (later > peak) peak = later;
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    usleep(20 * 1000);
    if (i == 50) kill(pid, SIGKILL);
  }
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
  std::printf("%.1f %.1f %ld\n", first, all, peak);
  return all >= 0 ? 0 : 1;
}
