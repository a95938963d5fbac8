// Images of the stand-in UI: pictures of the bundle, of files and of downloaded bytes.
//
// Nothing is decoded to pixels. An image is known by its format and size, read from the
// headers of PNG, JPEG (baseline or progressive) and GIF data; data of any other kind, or data
// cut short (a PNG without its IEND chunk, a JPEG without its end marker, a GIF without its
// trailer), makes no image, as a failed decode would.
//
// Threads: images are immutable values once made; make them on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/geometry.h"

namespace ui {

struct ImageInfo {
  std::string format;  // "png", "jpeg", "gif"
  Size size;
};

// The format and size of image data; none for anything this file does not accept.
std::optional<ImageInfo> probeImage(std::string_view bytes);

class Image;
using ImageRef = std::shared_ptr<const Image>;

class Image {
 public:
  // A picture of the main bundle by name, with or without its ".png" extension; none when the
  // bundle has no such picture. The bundle's pictures are read once and shared.
  static ImageRef named(const std::string& name);
  // A picture read from the file now (a file rewritten since gives its new content).
  static ImageRef fromFile(const std::string& path);
  static ImageRef fromData(std::string_view bytes, std::string source = "data");

  const std::string& format() const { return info_.format; }
  Size size() const { return info_.size; }
  // Where it came from: the bundle name, the file path or "data" (for dumps).
  const std::string& source() const { return source_; }

  Image(ImageInfo info, std::string source) : info_(std::move(info)), source_(std::move(source)) {}

 private:
  ImageInfo info_;
  std::string source_;
};

}  // namespace ui
