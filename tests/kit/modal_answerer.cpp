/*
 * Answers modal boxes from a timer that fires inside the event loop the box itself runs. A poll
 * that finds a visible modal widget takes a snapshot of it and compares that with the entry at
 * m_next. A match moves m_next on before the box is answered, so entries are used strictly in the
 * order they were added. Failures go both to m_failures and to gtest. Once the code under test has
 * returned, waitDone keeps an event loop running so that the timer can still fire.
 */
#include "tests/kit/modal_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kit {

namespace {

// Milliseconds since the first call: the static clock starts once, and every deadline is measured
// on it.
qint64 monotonicNow() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

QString stripMnemonic(QString s) {
  s.remove(QLatin1Char('&'));
  return s;
}

bool textMatches(const QString &want, const QString &have, Match m) {
  return m == Match::Exact ? have == want : have.contains(want);
}

SeenBox describe(QWidget *w) {
  SeenBox s;
  s.className = QString::fromLatin1(w->metaObject()->className());
  s.title = w->windowTitle();
  s.hadParent = w->parentWidget() != nullptr;
  for (QLabel *l : w->findChildren<QLabel *>())
    if (!l->text().isEmpty())
      s.labels << l->text();
  for (QAbstractButton *b : w->findChildren<QAbstractButton *>())
    s.buttons << b->text();
  if (auto *box = qobject_cast<QMessageBox *>(w)) {
    s.text = box->text();
    s.informativeText = box->informativeText();
    s.icon = box->icon();
    s.textFormat = box->textFormat();
    if (QPushButton *d = box->defaultButton())
      s.defaultButton = d->text();
  } else {
    for (QPushButton *b : w->findChildren<QPushButton *>())
      if (b->isDefault())
        s.defaultButton = b->text();
  }
  return s;
}

bool boxMatches(const ExpectedBox &e, const SeenBox &s) {
  if (e.text.isEmpty())
    return true;
  // The class name is compared exactly, so a subclass with a meta-object of its own is matched by
  // title and labels instead.
  if (s.className == QLatin1String("QMessageBox"))
    return textMatches(e.text, s.text, e.match);
  if (textMatches(e.text, s.title, e.match))
    return true;
  for (const QString &l : s.labels)
    if (textMatches(e.text, l, e.match))
      return true;
  return false;
}

QAbstractButton *findButton(QWidget *w, const ExpectedBox &e) {
  // For a message box a standard button decides alone: when the box lacks it the result is null,
  // and buttonText is not tried.
  if (auto *box = qobject_cast<QMessageBox *>(w)) {
    if (e.button != QMessageBox::NoButton)
      return box->button(e.button);
  }
  if (e.buttonText.isEmpty())
    return nullptr;
  // Two passes let an exact text win: with buttons "&Ok" and "Ok", asking for "Ok" gives the
  // second, though the first matches without its mnemonic.
  const QList<QAbstractButton *> buttons = w->findChildren<QAbstractButton *>();
  for (QAbstractButton *b : buttons)
    if (b->text() == e.buttonText)
      return b;
  for (QAbstractButton *b : buttons)
    if (stripMnemonic(b->text()) == stripMnemonic(e.buttonText))
      return b;
  return nullptr;
}

// Closes a box nobody expected, so the code under test goes on.
void closeBox(QWidget *w) {
  if (auto *box = qobject_cast<QMessageBox *>(w)) {
    if (QAbstractButton *esc = box->escapeButton()) {
      esc->click();
      return;
    }
  }
  if (auto *d = qobject_cast<QDialog *>(w))
    d->reject();
  else
    w->close();
}

QString fillEdits(QWidget *w, const QList<QPair<QString, QString>> &fill) {
  const QList<QLineEdit *> edits = w->findChildren<QLineEdit *>();
  for (const auto &f : fill) {
    QLineEdit *edit = nullptr;
    // "#1" takes the second edit; "#x", or "#5" among two edits, leaves the pointer null and ends
    // in the error below.
    if (f.first.startsWith(QLatin1Char('#'))) {
      bool ok = false;
      int i = f.first.mid(1).toInt(&ok);
      if (ok && i >= 0 && i < edits.size())
        edit = edits[i];
    } else {
      // No break here: when several edits share the name, the last one is filled.
      for (QLineEdit *e : edits)
        if (e->objectName() == f.first)
          edit = e;
    }
    if (!edit)
      return QStringLiteral("no line edit '%1'").arg(f.first);
    edit->setText(f.second);
  }
  return QString();
}

} // namespace

ModalAnswerer::ModalAnswerer(int pollMs) {
  m_timer.setInterval(pollMs);
  connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
  m_timer.start();
}

ModalAnswerer::~ModalAnswerer() {
  m_timer.stop();
  // Entries that already timed out lie before m_next, so none is reported twice.
  for (int i = m_next; i < m_expected.size(); ++i)
    fail(QStringLiteral("expected box '%1' never came").arg(m_expected[i].text));
}

ModalAnswerer &ModalAnswerer::expectBox(const ExpectedBox &box) {
  m_expected << box;
  // Only an entry that is next at once starts the clock. Adding a second while the first is
  // pending leaves the first one's deadline alone.
  if (m_expected.size() == m_next + 1)
    startDeadline();
  return *this;
}

ModalAnswerer &ModalAnswerer::expect(const QString &text, QMessageBox::StandardButton button,
                                     Match match) {
  ExpectedBox e;
  e.text = text;
  e.button = button;
  e.match = match;
  return expectBox(e);
}

ModalAnswerer &ModalAnswerer::expect(const QString &text, const QString &buttonText, Match match) {
  ExpectedBox e;
  e.text = text;
  e.buttonText = buttonText;
  e.match = match;
  return expectBox(e);
}

ModalAnswerer &ModalAnswerer::expectEscape(const QString &text, Match match) {
  ExpectedBox e;
  e.text = text;
  e.escape = true;
  e.match = match;
  return expectBox(e);
}

ModalAnswerer &ModalAnswerer::expectKey(const QString &text, int key, Match match) {
  ExpectedBox e;
  e.text = text;
  e.key = key;
  e.match = match;
  return expectBox(e);
}

ModalAnswerer &ModalAnswerer::expectDialog(const QString &text,
                                           const QList<QPair<QString, QString>> &fill,
                                           const QString &buttonText, Match match) {
  ExpectedBox e;
  e.text = text;
  e.fill = fill;
  e.buttonText = buttonText;
  e.match = match;
  return expectBox(e);
}

void ModalAnswerer::startDeadline() {
  if (m_next < m_expected.size())
    m_deadline = monotonicNow() + m_expected[m_next].deadlineMs;
}

void ModalAnswerer::fail(const QString &why) {
  m_failures << why;
  ADD_FAILURE() << "ModalAnswerer: " << why.toStdString();
}

void ModalAnswerer::poll() {
  QWidget *w = QApplication::activeModalWidget();
  if (!w || !w->isVisible()) {
    // Time runs out only while no modal box is visible. One poll gives up at most one entry, and
    // the next then gets its full deadline from now.
    if (m_next < m_expected.size() && monotonicNow() > m_deadline) {
      fail(QStringLiteral("expected box '%1' did not come in time").arg(m_expected[m_next].text));
      ++m_next;
      startDeadline();
    }
    return;
  }
  SeenBox seen = describe(w);
  // An unexpected box does not use up the entry: m_next stays, and the expected box may still come
  // after this one is closed.
  if (m_next >= m_expected.size() || !boxMatches(m_expected[m_next], seen)) {
    seen.pressed = QStringLiteral("<escape>");
    m_seen << seen;
    QString want = m_next < m_expected.size()
                       ? QStringLiteral(" (expected '%1')").arg(m_expected[m_next].text)
                       : QString();
    fail(QStringLiteral("unexpected box '%1' title '%2'%3")
             .arg(seen.text.isEmpty() ? seen.labels.join(QLatin1Char('|')) : seen.text, seen.title,
                  want));
    closeBox(w);
    return;
  }
  // Copied and moved past before anything is pressed, because prepare, a key or a click can open
  // another box whose event loop runs poll again. That inner poll must find the next entry, and an
  // entry added meanwhile may move the list's storage.
  const ExpectedBox e = m_expected[m_next];
  ++m_next;
  startDeadline();
  seen.matched = true;
  QString err = fillEdits(w, e.fill);
  if (err.isEmpty() && e.prepare)
    e.prepare(w);
  if (!err.isEmpty()) {
    seen.pressed = QStringLiteral("<escape>");
    m_seen << seen;
    fail(err);
    closeBox(w);
    return;
  }
  // The order of the checks sets the precedence: a key wins over escape, and escape over a button.
  if (e.key != 0) {
    seen.pressed = QStringLiteral("<key %1>").arg(e.key);
    m_seen << seen;
    QWidget *target = w->focusWidget() ? w->focusWidget() : w;
    QKeyEvent press(QEvent::KeyPress, e.key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, e.key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    // Whether the key closed the box is not checked; one that stays open meets the next poll and
    // is compared with the next entry.
    return;
  }
  if (e.escape) {
    seen.pressed = QStringLiteral("<escape>");
    m_seen << seen;
    closeBox(w);
    return;
  }
  QAbstractButton *b = findButton(w, e);
  if (!b) {
    seen.pressed = QStringLiteral("<escape>");
    m_seen << seen;
    fail(QStringLiteral("box '%1' has no button '%2' (buttons: %3)")
             .arg(e.text, e.buttonText.isEmpty() ? QString::number(e.button) : e.buttonText,
                  seen.buttons.join(QLatin1Char('|'))));
    closeBox(w);
    return;
  }
  seen.pressed = b->text();
  // Recorded before the click, which may run the caller's code and show another box; seen() so
  // keeps the order in which boxes appeared.
  m_seen << seen;
  b->click();
}

bool ModalAnswerer::waitDone(int timeoutMs) {
  waitUntil([this] { return m_next >= m_expected.size(); }, timeoutMs);
  if (m_next < m_expected.size()) {
    // Moving m_next past the leftovers keeps the destructor from reporting them again.
    for (; m_next < m_expected.size(); ++m_next)
      fail(QStringLiteral("expected box '%1' did not come in time").arg(m_expected[m_next].text));
  }
  // Stays false after any earlier failure, even when every entry has been passed.
  return allAnswered();
}

bool waitUntil(const std::function<bool()> &pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    // Asked once more, since the condition may have come true after the loop's last look.
    if (deadline.hasExpired())
      return pred();
    // Each round runs events for about 5 ms, so the condition is looked at again even when no
    // other event arrives.
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

} // namespace kit
