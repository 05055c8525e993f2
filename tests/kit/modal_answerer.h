#pragma once

// Answers modal boxes in tests on the offscreen platform. A timer looks at
// QApplication::activeModalWidget(), compares its text with the next expected
// box and presses the named button. A box that does not match, or any box
// after the last expected one, is closed and counted as a test failure, so a
// test fails instead of hanging; an expected box that never comes within its
// deadline (or before the answerer is destroyed) fails the test as well.
//
//   kit::ModalAnswerer answer;
//   answer.expect("Zugriff auf ...", QMessageBox::Yes)
//         .expect("Second box", "&Ok");
//   codeThatShowsTwoBoxes();
//   EXPECT_TRUE(answer.waitDone());   // only needed when boxes come later
//   EXPECT_EQ(answer.seen()[0].title, window_title());
//
// For a custom dialog, fill its line edits before the button is pressed:
//   answer.expectDialog("Login", {{"login", "anna"}, {"#1", "secret"}}, "&Ok");
// A selector is a QLineEdit's objectName, or "#N" for the N-th line edit of
// the dialog (0-based, in findChildren order).

#include <QMessageBox>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>

class QWidget;

namespace kit {

// What one box looked like when the answerer saw it.
struct SeenBox {
  QString className; // "QMessageBox", the dialog's class otherwise
  QString text;      // QMessageBox::text(); empty for other dialogs
  QString informativeText;
  QString title;         // windowTitle()
  QStringList labels;    // texts of every QLabel in the widget
  QStringList buttons;   // texts of every button, in child order
  QString defaultButton; // text of the default button, if any
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  Qt::TextFormat textFormat = Qt::AutoText;
  bool hadParent = false;
  QString pressed;      // text of the button that was pressed ("<escape>" when rejected,
                        // "<key N>" when answered by a key)
  bool matched = false; // false: unexpected box that was closed
};

enum class Match { Exact, Contains };

struct ExpectedBox {
  QString text; // empty: any box matches
  Match match = Match::Exact;
  // How to answer: a standard button, a button text (compared with and
  // without '&'), or escape (the box's escape button, else reject()).
  QMessageBox::StandardButton button = QMessageBox::NoButton;
  QString buttonText;
  bool escape = false;
  // A key pressed where the box has its keyboard focus, as a user at the
  // keyboard would answer (Qt::Key_Return, Qt::Key_Escape); 0: none.
  int key = 0;
  QList<QPair<QString, QString>> fill;    // line edits to fill first
  std::function<void(QWidget *)> prepare; // runs after fill, before the press
  int deadlineMs = 10000;                 // counted from the moment this box becomes next
};

class ModalAnswerer : public QObject {
  Q_OBJECT
public:
  explicit ModalAnswerer(int pollMs = 20);
  // Reports every expected box that never came as a test failure.
  ~ModalAnswerer() override;

  // The text must match the QMessageBox's text, or for other dialogs the
  // window title or one of the label texts.
  ModalAnswerer &expect(const QString &text, QMessageBox::StandardButton button,
                        Match match = Match::Exact);
  ModalAnswerer &expect(const QString &text, const QString &buttonText, Match match = Match::Exact);
  ModalAnswerer &expectEscape(const QString &text, Match match = Match::Exact);
  ModalAnswerer &expectKey(const QString &text, int key, Match match = Match::Exact);
  ModalAnswerer &expectDialog(const QString &text, const QList<QPair<QString, QString>> &fill,
                              const QString &buttonText, Match match = Match::Exact);
  ModalAnswerer &expectBox(const ExpectedBox &box);

  // Runs the event loop until every expected box was answered or failed,
  // at most timeoutMs. True when all expected boxes came and matched.
  bool waitDone(int timeoutMs = 10000);
  bool allAnswered() const { return m_next >= m_expected.size() && m_failures.isEmpty(); }

  const QList<SeenBox> &seen() const { return m_seen; }
  const QStringList &failures() const { return m_failures; }

private slots:
  void poll();

private:
  void fail(const QString &why);
  void startDeadline();

  QTimer m_timer;
  QList<ExpectedBox> m_expected;
  int m_next = 0;
  qint64 m_deadline = 0; // msecs since epoch of the monotonic clock
  QList<SeenBox> m_seen;
  QStringList m_failures;
};

// Runs the event loop until pred() holds or timeoutMs passed; returns pred().
bool waitUntil(const std::function<bool()> &pred, int timeoutMs = 10000);

} // namespace kit
