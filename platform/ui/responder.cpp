/*
 * Converts touch points to a view's coordinates and forwards unhandled touches up the responder
 * chain. Each default asks for the next responder at call time; where there is none, the touch is
 * dropped.
 */
#include "platform/ui/responder.h"

#include "platform/ui/view.h"

namespace ui {

Point Touch::locationInView(const View* v) const {
  if (!v) return windowPoint;
  // The null source view stands for window coordinates.
  return v->convertPointFrom(windowPoint, nullptr);
}

void Responder::touchesBegan(const Touches& t) {
  if (Responder* n = nextResponder()) n->touchesBegan(t);
}
void Responder::touchesMoved(const Touches& t) {
  if (Responder* n = nextResponder()) n->touchesMoved(t);
}
void Responder::touchesEnded(const Touches& t) {
  if (Responder* n = nextResponder()) n->touchesEnded(t);
}
void Responder::touchesCancelled(const Touches& t) {
  if (Responder* n = nextResponder()) n->touchesCancelled(t);
}

}  // namespace ui
