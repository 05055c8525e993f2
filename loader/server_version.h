#pragma once

#include <QByteArray>

// The server's version text ("macversion.txt"): fetched bounded, compared
// with the release that knows the loader's extra arguments, and logged.

// The version file in the server directory.
constexpr char kServerVersionFile[] = "macversion.txt";

// Longest version text taken from the server and read from the cache; a
// version is a few dozen bytes.
constexpr int kMaxVersionText = 4096;
// Bytes of a version text that go into the log.
constexpr int kVersionLogPrefix = 64;

// What a start knows of the server's version file.
struct ServerVersion {
  // As the server sent it; empty when it could not be fetched or is longer
  // than kMaxVersionText (a longer text would differ from the cache's on
  // every start).
  QByteArray text;
  // A version to compare with the cache's: at least one byte and a '.'.
  bool counts = false;
  // What an install records: the text, or kUnknownServerVersion when the
  // server has none.
  QByteArray recorded() const;
};

// Recorded when the server has no version file.
constexpr char kUnknownServerVersion[] = "1.82.1000";

// Judges fetched bytes (null: the fetch failed): the length bound and the
// '.' rule.
ServerVersion judge_server_version(const char *data, qint64 size);

// The version file in the server directory `dir`, by the current archive's
// transport, judged; a text that is too long is logged.
ServerVersion fetch_server_version(const QByteArray &dir);

// True when a version text "major.minor.build" is newer than 4.11.87155.
// Fewer than three fields give false.
bool version_knows_loaderinfo(const QByteArray &version);

// The text as logged: at most kVersionLogPrefix bytes, then its length.
QByteArray version_for_log(const QByteArray &version);
