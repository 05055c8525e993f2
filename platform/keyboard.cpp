#include "platform/keyboard.h"

#include <QGuiApplication>

namespace platform {

bool startModifierHeld() {
  // On the original platform these were Command and Option.
  const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
  return m & (Qt::ControlModifier | Qt::AltModifier);
}

} // namespace platform
