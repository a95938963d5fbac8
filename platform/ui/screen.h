// The screen and the device as the stand-in UI reports them.
//
// The screen reports the portrait bounds (0, 0, 768, 1024), as the platform does whatever the
// orientation; the interface itself runs in landscape, orientation 3, on 1024 x 768 points, so
// code that centres on the screen in landscape uses (height / 2, width / 2) = (512, 384). The
// device's system version is a setting ("6.0" unless --system-version or a test sets it),
// which decides the behaviour that differs below 5.0.
//
// Threads: main thread (read anywhere once set at start-up).
#pragma once

#include <string>

#include "platform/ui/geometry.h"

namespace ui {

// Interface orientations: 1 portrait, 2 portrait upside down, 3 and 4 the two landscapes.
enum InterfaceOrientation {
  kOrientationPortrait = 1,
  kOrientationPortraitUpsideDown = 2,
  kOrientationLandscapeLeft = 3,
  kOrientationLandscapeRight = 4,
};

inline bool isLandscape(int orientation) { return orientation == 3 || orientation == 4; }

class Screen {
 public:
  static Screen& main();
  // The portrait bounds, (0, 0, 768, 1024).
  Rect bounds() const { return {0, 0, 768, 1024}; }
  double scale() const { return 1.0; }
  // The bounds turned to the interface orientation: (0, 0, 1024, 768) in landscape.
  Rect interfaceBounds(int orientation = kOrientationLandscapeLeft) const;
};

class Device {
 public:
  static Device& current();
  const std::string& systemVersion() const { return system_version_; }
  void setSystemVersion(const std::string& v) { system_version_ = v; }
  // The leading number of the version, as the platform's float reading does ("4.3.3" 4.3).
  float systemVersionNumber() const;

 private:
  std::string system_version_ = "6.0";
};

}  // namespace ui
