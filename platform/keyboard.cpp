#include "platform/keyboard.h"

#include <QGuiApplication>

namespace platform {

bool startModifierHeld() {
  // Control or Alt (Command or Option on a Mac keyboard).
  const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
  return m & (Qt::ControlModifier | Qt::AltModifier);
}

} // namespace platform
