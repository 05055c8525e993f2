#pragma once

#include <QDir>
#include <QString>

namespace kit {

// Keeps the current directory of the test process.
class CwdScope {
public:
  CwdScope() : saved_(QDir::currentPath()) {}
  ~CwdScope() { QDir::setCurrent(saved_); }

private:
  QString saved_;
};

} // namespace kit
