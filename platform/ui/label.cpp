/*
 * Measures labels and image views for layout and describes them for dumps, both from the current
 * text or image.
 */
#include "platform/ui/label.h"

namespace ui {

Label::Label(const Rect& frame) : View(frame) {
  interaction_ = false;
  setBackgroundColor(Color::white());
}

Size Label::sizeThatFits(Size) const {
  if (lines_ == 1) {
    // Without a newline find gives npos and the whole text is kept; "ab\ncd" is measured as "ab".
    std::string one = text_.substr(0, text_.find('\n'));
    return {lineWidth(one, font_), text_.empty() ? 0 : lineHeight(font_)};
  }
  if (text_.empty()) return {0, 0};
  Size s = textSize(text_, font_);
  // Only the height is capped: the width still covers the lines cut off, and 0 sets no cap.
  if (lines_ > 1) {
    double cap = lines_ * lineHeight(font_);
    if (s.height > cap) s.height = cap;
  }
  return s;
}

std::string Label::dumpDetails() const { return text_.empty() ? std::string() : "text=\"" + text_ + "\""; }

ImageView::ImageView(ImageRef image) : image_(std::move(image)) {
  interaction_ = false;
  if (image_) setFrame(Rect(0, 0, image_->size().width, image_->size().height));
}

Size ImageView::sizeThatFits(Size s) const { return image_ ? image_->size() : s; }

std::string ImageView::dumpDetails() const { return image_ ? "image=" + image_->source() : std::string(); }

}  // namespace ui
