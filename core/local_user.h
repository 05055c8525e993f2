#pragma once

// Who runs the process, by the user database.

#include <QString>
#include <QStringList>

// Login name of the real user id (UTF-8); empty when unknown. *error is emptied.
QString login_name(QString *error = nullptr);
// Names of every supplementary group, in the system's order; a group without
// a name gives a null text in its place. Empty on error.
QStringList group_names();
