/*
 * Finds, measures, photographs and drives another program's windows through an X server, using
 * Xlib for queries and XTest for mouse and keyboard input. A caller usually gets a window id from
 * a process id first and passes it to the other calls. All share one connection; if it could not
 * be opened, they return nothing or false, and a resize does nothing. A drag is press, then moves,
 * then release, with the press point remembered in between.
 */
#include "tests/src/shell/x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace testsupport {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Reads the process id that a window declares about itself; nullopt when it declares none or the
// property has another shape.
std::optional<pid_t> window_pid(Display* display, Window window) {
  // True means "do not create": None then says that no client has ever named this property, so no
  // window can carry it.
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
  // Xlib delivers 32-bit property items as longs, 8 bytes each on 64-bit Linux, so the read must
  // use unsigned long. A property of another type succeeds with a count of 0 and is refused here.
  if (count == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

}  // namespace

namespace {
// Windows of the program under test come and go: a request about one that is gone fails, and the probe
// answers "nothing" instead of ending the test process (Xlib's default handler).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

X11Probe::X11Probe(const std::string& display) {
  // The handler is process-wide and also covers other Xlib connections in the test process.
  XSetErrorHandler(&ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
}

X11Probe::~X11Probe() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

// Looks at direct children of the root window, from the bottom of the stack up, and stops at the
// first that is viewable and declares this pid.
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
    // A window can vanish between the tree query and this one; it is skipped like an unmapped one.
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
  // Sends the request without waiting, so the new size may not be in force on return.
  XFlush(dpy(display_));
}

std::optional<X11Probe::Shot> X11Probe::capture(unsigned long window) {
  auto dims = size(window);
  if (!dims) return std::nullopt;
  // Covered parts of a window have no dependable content in XGetImage, so it is raised first, and
  // the sync waits until the server has handled that.
  XRaiseWindow(dpy(display_), window);
  XSync(dpy(display_), False);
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
      // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7. Pixel 0xFFC9C8
      // gives 255, 201 and 200, and is not bright because blue must exceed 200.
      const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      if (r > 200 && g > 200 && b > 200) ++shot.bright;
      // Each row is compared with row 0, column by column, so row 0 never counts and an evenly
      // filled window scores 0.
      if (!differs && pixel != XGetPixel(image, x, 0)) differs = true;
    }
    if (differs) ++shot.distinct_rows;
  }
  XDestroyImage(image);
  return shot;
}

bool X11Probe::click(unsigned long window, int x, int y) {
  if (display_ == nullptr) return false;
  Display* d = dpy(display_);
  int root_x = 0, root_y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child)) return false;
  // XTest takes root coordinates and names no window: the click lands on whatever is topmost at
  // that point.
  XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return true;
}

// Leaves button 1 down until release(), and keeps the root position as the origin for
// move_from_press().
bool X11Probe::press(unsigned long window, int x, int y) {
  if (display_ == nullptr) return false;
  Display* d = dpy(display_);
  Window child = 0;
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &pressed_x_, &pressed_y_, &child)) return false;
  XTestFakeMotionEvent(d, DefaultScreen(d), pressed_x_, pressed_y_, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  return true;
}

bool X11Probe::move_from_press(int dx, int dy) {
  if (display_ == nullptr) return false;
  Display* d = dpy(display_);
  // Offsets count from the press, not from the last move: 10 and then 20 ends 20 pixels away, not
  // 30.
  XTestFakeMotionEvent(d, DefaultScreen(d), pressed_x_ + dx, pressed_y_ + dy, CurrentTime);
  XSync(d, False);
  return true;
}

bool X11Probe::release() {
  if (display_ == nullptr) return false;
  Display* d = dpy(display_);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return true;
}

std::optional<std::pair<int, int>> X11Probe::position(unsigned long window) {
  if (display_ == nullptr) return std::nullopt;
  Display* d = dpy(display_);
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  return std::pair{x, y};
}

bool X11Probe::press_key(unsigned long window, const std::string& key_name) {
  if (display_ == nullptr) return false;
  Display* d = dpy(display_);
  const KeySym sym = XStringToKeysym(key_name.c_str());
  // Keycode 0 means that no key produces the symbol. No modifier is pressed, so "A" acts as the
  // plain key.
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  // Fake keys go to the window with the focus, so it has to be set before them.
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  return true;
}

// Asks the window to close with the message a window manager sends, which the program may decline.
// True means the message was sent, not that the window closed.
bool X11Probe::request_close(unsigned long window) {
  if (display_ == nullptr) return false;
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
  XSync(d, False);
  return sent;
}

}  // namespace testsupport
