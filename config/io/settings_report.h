#pragma once

// The configuration as an HTML fragment: a heading and a two-column table of
// every key with its current value, then rows judging the two stored monitor
// geometries. Every value is HTML-escaped; password values are masked.

#include <QColor>
#include <QList>
#include <QRect>
#include <QString>
#include <QTextStream>

QString settingsReportHtml();

// The row(s) of one monitor geometry key read from "StartupSettings"; the
// first form uses the attached screens.
QString geometryReportRow(const QString &key);
QString geometryReportRow(const QString &key, const QList<QRect> &screens);

// "#rrggbb" of the colour, "#000000" for an invalid one.
QTextStream &colorReportText(QTextStream &stream, const QColor &color);

// What stands in a report cell in place of a password.
extern const char kReportPasswordMask[];
