#pragma once
// Looks at the windows of a process on an X display, the way a user would see them.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool connected() const { return display_ != nullptr; }

  // The mapped (viewable) top-level window of process `pid`, if any.
  std::optional<unsigned long> viewable_window(pid_t pid);
  // The size of a window.
  std::optional<std::pair<int, int>> size(unsigned long window);
  void resize(unsigned long window, int width, int height);

  struct Shot {
    int width = 0;
    int height = 0;
    std::size_t bright = 0;  // pixels with every channel above 200
    std::size_t distinct_rows = 0;  // rows that differ from the first row
  };
  // The window is raised first: the display is shared with other tests' windows, and the part of a window that
  // another covers holds nothing to read. Capture again after a moment to read what the raised window drew.
  std::optional<Shot> capture(unsigned long window);

  // Input as a user gives it (XTest): a left click at a point of the window, and a key pressed and released
  // in the window, which gets the keyboard focus first. Key names are X keysym names ("Return", "Tab").
  bool click(unsigned long window, int x, int y);
  bool press_key(unsigned long window, const std::string& key_name);
  // A drag as a user makes it: the left button pressed at a point of the window, the pointer moved to points
  // relative to where it was pressed, the button released.
  bool press(unsigned long window, int x, int y);
  bool move_from_press(int dx, int dy);
  bool release();
  // Where the window's top left corner is on the screen.
  std::optional<std::pair<int, int>> position(unsigned long window);
  // The window manager's close request (WM_DELETE_WINDOW), as a user's click on the title bar's close button.
  bool request_close(unsigned long window);

 private:
  void* display_ = nullptr;
  int pressed_x_ = 0, pressed_y_ = 0;
};

}  // namespace testsupport
