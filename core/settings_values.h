#pragma once

// What QSettings makes of the values of an INI file before it is asked: a
// value stored as "@Variant(...)" (or "@DateTime(...)") is a QDataStream
// that QSettings decodes whole as soon as any key of its group is read, and
// QDataStream reserves what a stored count claims before it reads an
// element. A claim the bytes cannot hold would end the process there.

#include <QByteArray>
#include <QString>

// Deepest nesting of lists and maps in one stored value that is taken in.
constexpr int kMaxSettingsValueDepth = 32;

// Why the INI text `bytes` holds a value QSettings could not take in (it
// names the key and what is wrong); empty when every value can be decoded.
// The stored streams are walked as QDataStream reads them, every count and
// length held against the bytes that remain; a type this walk does not know
// (image data among them) is a value that is not taken in.
QString settingsValuesProblem(const QByteArray &bytes);
