#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <vector>

namespace kit {

// A process environment as execve takes it, made before a fork: the child of
// a threaded process must not allocate.
class ExecEnv {
public:
  explicit ExecEnv(const QProcessEnvironment &env) {
    for (const QString &e : env.toStringList())
      bytes_.push_back(e.toLocal8Bit());
    for (QByteArray &e : bytes_)
      ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
  }
  ExecEnv(const ExecEnv &) = delete;
  ExecEnv &operator=(const ExecEnv &) = delete;
  char **data() { return ptrs_.data(); }

private:
  std::vector<QByteArray> bytes_;
  std::vector<char *> ptrs_;
};

} // namespace kit
