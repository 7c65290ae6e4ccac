// Driving real windows on a real X server as a person would, for the window tests: an Xvfb
// server of the test's own, top-level windows found by WM_CLASS, their client geometry and
// properties, real input through XTest (xdotool), the desktop's close command
// (WM_DELETE_WINDOW), screenshots of a window (ImageMagick import), pixel reads and PNG
// comparison with a tolerance that writes a diff image when the pictures differ.
//
// Threading: one XDriver per thread. Failures are values (nullopt, false) with the reason in
// last_error(); nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

using XWindowId = unsigned long;

// An Xvfb server on a display number it picks itself; stopped when the object goes away.
class XvfbServer {
 public:
  // `extra_args` go to Xvfb as they are ("-auth", "<cookie file>").
  explicit XvfbServer(const std::string& screen = "1280x800x24", const std::string& dpi = "96",
                      const std::vector<std::string>& extra_args = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }
  // Ends the server at once (SIGKILL), as a crash or a closed session does, and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;  // root-window coordinates
  bool operator==(const XRect&) const = default;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// A picture in memory, 8-bit RGBA, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  Rgba At(int x, int y) const;
  // The part inside r (clipped to the picture).
  Image Crop(const XRect& r) const;
};

std::optional<Image> LoadPng(const std::filesystem::path& file);
bool SavePng(const Image& image, const std::filesystem::path& file);

struct CompareOptions {
  int channel_threshold = 8;           // a pixel differs when one channel differs by more
  double max_differing_fraction = 0.002;  // the pictures match up to this share of pixels
};

struct CompareResult {
  bool match = false;
  size_t differing = 0;  // pixels beyond the threshold
  size_t total = 0;
  std::string message;   // why they do not match, for the test's failure text
};

// Compares two pictures of the same size. When they do not match and `diff_file` is given,
// writes a diff picture there: differing pixels red over a faded copy of `actual`.
CompareResult CompareImages(const Image& actual, const Image& expected, const CompareOptions& options = {},
                            const std::filesystem::path& diff_file = {});
CompareResult ComparePngFiles(const std::filesystem::path& actual, const std::filesystem::path& expected,
                              const CompareOptions& options = {}, const std::filesystem::path& diff_file = {});

class XDriver {
 public:
  explicit XDriver(const std::string& display);
  ~XDriver();
  XDriver(const XDriver&) = delete;
  XDriver& operator=(const XDriver&) = delete;

  bool connected() const { return display_ != nullptr; }
  const std::string& display_name() const { return name_; }
  const std::string& last_error() const { return error_; }

  // The first viewable top-level window whose WM_CLASS res_name or res_class is `wm_class`,
  // waiting until one is mapped; nullopt after the time-out.
  std::optional<XWindowId> WaitForWindow(const std::string& wm_class,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the window is destroyed or unmapped.
  bool WaitUntilGone(XWindowId window, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool IsMapped(XWindowId window);
  // Takes the window off the screen, as minimising does on a desktop without a window manager.
  bool Unmap(XWindowId window);

  // WM_CLASS as {res_name, res_class}.
  std::optional<std::pair<std::string, std::string>> WmClass(XWindowId window);
  // The client area in root coordinates.
  std::optional<XRect> ClientGeometry(XWindowId window);
  // A property of 32-bit items (CARDINAL, WINDOW, ATOM), as Xlib returns them; nullopt when
  // the window has no such property.
  std::optional<std::vector<unsigned long>> CardinalProperty(XWindowId window, const std::string& name);
  // The root window's children from the bottom of the stack to the top.
  std::vector<XWindowId> TopLevelStack();
  // Whether `upper` is stacked above `lower` (both top-level).
  bool IsAbove(XWindowId upper, XWindowId lower);
  // The window that has the keyboard focus.
  XWindowId FocusedWindow();

  // Replaces the X resources of the display (the RESOURCE_MANAGER property of its root
  // window, what xrdb loads), such as "Xft.dpi:\t192\n"; programs read them when they
  // connect.
  bool SetXResources(const std::string& resources);

  // Real input through XTest at client coordinates of the window.
  bool MoveMouse(XWindowId window, int x, int y);
  bool Click(XWindowId window, int x, int y, int button = 1);
  // Gives the window the keyboard focus and types the text (XTest key events).
  bool Type(XWindowId window, const std::string& text);
  bool Key(XWindowId window, const std::string& keysym);  // "Escape", "Return"
  // The desktop's close command: a WM_DELETE_WINDOW client message, as a window manager sends.
  bool DesktopClose(XWindowId window);

  // The window's client area as it is on the screen, saved as PNG.
  bool Screenshot(XWindowId window, const std::filesystem::path& png);
  std::optional<Image> Screenshot(XWindowId window);
  // Takes screenshots until the window shows `expected` (within the tolerance) or the time
  // runs out (a window is mapped before its first frame is painted). The last comparison is
  // returned; on a mismatch the last screenshot goes to `shot_file` and the diff picture to
  // `diff_file` when they are given.
  CompareResult WaitForPicture(XWindowId window, const Image& expected, const CompareOptions& options = {},
                               const std::filesystem::path& shot_file = {}, const std::filesystem::path& diff_file = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<XWindowId> FindWindow(const std::string& wm_class);

  struct _XDisplay* display_ = nullptr;
  std::string name_;
  std::string error_;
};

}  // namespace kvtest
