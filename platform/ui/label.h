// Labels and image views of the stand-in UI.
//
// A label shows one line unless told otherwise and measures its text with the fixed metric of
// font.h (sizeToFit gives exactly that size). An image view made with an image takes its size.
// Neither takes touches until user interaction is turned on.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/color.h"
#include "platform/ui/font.h"
#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace ui {

enum TextAlignment { kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2 };

class Label : public View {
 public:
  explicit Label(const Rect& frame = {});
  const char* className() const override { return "Label"; }

  const std::string& text() const { return text_; }
  void setText(const std::string& t) { text_ = t; }
  const Font& font() const { return font_; }
  void setFont(const Font& f) { font_ = f; }
  const Color& textColor() const { return color_; }
  void setTextColor(const Color& c) { color_ = c; }
  int textAlignment() const { return alignment_; }
  void setTextAlignment(int a) { alignment_ = a; }
  // 1 by default; 0 means as many as the text needs.
  int numberOfLines() const { return lines_; }
  void setNumberOfLines(int n) { lines_ = n; }

  Size sizeThatFits(Size) const override;
  std::string dumpDetails() const override;

 private:
  std::string text_;
  Font font_ = Font::standard();
  Color color_ = Color::black();
  int alignment_ = kAlignLeft;
  int lines_ = 1;
};

class ImageView : public View {
 public:
  explicit ImageView(ImageRef image = nullptr);
  explicit ImageView(const Rect& frame) : View(frame) { interaction_ = false; }
  const char* className() const override { return "ImageView"; }

  const ImageRef& image() const { return image_; }
  void setImage(ImageRef img) { image_ = std::move(img); }
  const ImageRef& highlightedImage() const { return highlighted_image_; }
  void setHighlightedImage(ImageRef img) { highlighted_image_ = std::move(img); }

  Size sizeThatFits(Size) const override;
  std::string dumpDetails() const override;

 private:
  ImageRef image_;
  ImageRef highlighted_image_;
};

}  // namespace ui
