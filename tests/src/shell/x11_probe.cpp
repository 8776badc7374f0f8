#include "tests/src/shell/x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

std::optional<pid_t> window_pid(Display* display, Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<pid_t> pid;
  if (count == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

}  // namespace

X11Probe::X11Probe(const std::string& display) { display_ = XOpenDisplay(display.c_str()); }

X11Probe::~X11Probe() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::optional<unsigned long> X11Probe::viewable_window(pid_t pid) {
  if (display_ == nullptr) return std::nullopt;
  Display* d = dpy(display_);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (window_pid(d, children[i]) == pid) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<std::pair<int, int>> X11Probe::size(unsigned long window) {
  if (display_ == nullptr) return std::nullopt;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy(display_), window, &attributes)) return std::nullopt;
  return std::pair{attributes.width, attributes.height};
}

void X11Probe::resize(unsigned long window, int width, int height) {
  if (display_ == nullptr) return;
  XResizeWindow(dpy(display_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(dpy(display_));
}

std::optional<X11Probe::Shot> X11Probe::capture(unsigned long window) {
  auto dims = size(window);
  if (!dims) return std::nullopt;
  XImage* image = XGetImage(dpy(display_), window, 0, 0, static_cast<unsigned>(dims->first),
                            static_cast<unsigned>(dims->second), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Shot shot;
  shot.width = dims->first;
  shot.height = dims->second;
  for (int y = 0; y < shot.height; ++y) {
    bool differs = false;
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      if (r > 200 && g > 200 && b > 200) ++shot.bright;
      if (!differs && pixel != XGetPixel(image, x, 0)) differs = true;
    }
    if (differs) ++shot.distinct_rows;
  }
  XDestroyImage(image);
  return shot;
}

}  // namespace testsupport
