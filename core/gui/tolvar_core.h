#pragma once

// The one central QObject of the process. Everything that must run on the GUI
// thread (message boxes, the web login dialog) goes through it; callers on
// other threads block until the GUI thread has done the work.

#include <QObject>
#include <QString>

class QAuthenticator;

class TolvarCore : public QObject {
  Q_OBJECT
public:
  static TolvarCore *instance();
  // Called by the web client after every successful request; does nothing.
  void https_request_succeeded();

  // The declaration order and parameter names below are part of the
  // meta-object data that callers rely on.
public slots:
  // type 1 information, 2 warning, 3 critical, 4 question; `result` points to
  // an int that receives the pressed standard button.
  void messageBox(int type, QString text, void *result = nullptr, int botton1 = 1024,
                  int botton2 = 0, int botton3 = 0);
  // Button-text form; `result` receives the index of the pressed button.
  void messageBox(int type, QString text, QString button0Text, void *result = nullptr,
                  QString button1Text = QString(), QString button2Text = QString(),
                  int defaultButtonNumber = 0, int escapeButtonNumber = -1);
  bool https_authentication_data_required(QString hostname, quint16 port,
                                          QAuthenticator *authenticator);
  bool update_https_authentication_data(bool force = false);
  bool https_authentication_data_required_gui_thread(QString hostname, quint16 port,
                                                     QAuthenticator *authenticator);
  bool update_https_authentication_data_gui_thread(bool force);
};

// TolvarCore::messageBox from any thread; returns the pressed button's code
// (integer form) or index (text form), -1 when the call did not reach the box.
int message_box(int type, const QString &text, int botton1 = 1024, int botton2 = 0,
                int botton3 = 0);
int message_box(int type, const QString &text, const QString &button0Text,
                const QString &button1Text = QString(), const QString &button2Text = QString(),
                int defaultButtonNumber = 0, int escapeButtonNumber = -1);
