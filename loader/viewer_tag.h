#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// This loader's tag, filtered for the viewer, written over the tag marker of
// an executable image: in an archive as it streams past, in a mapped
// executable, or by the tagging tool. One marker search serves all three.

// The marker is looked for up to this many bytes before the end of an
// image; an image shorter than that is never tagged.
constexpr int kTagMarkerTail = 101;

// First offset in [0, length - kTagMarkerTail] where the image holds the
// 50-character tag marker, or -1.
qint64 find_tag_marker(const char *image, qint64 length);

// The text holds the tag marker. No tag write puts such a text into an
// area: the next marker search would find the marker inside it and write
// there, further on each time and at last past the area.
bool tag_holds_marker(const QByteArray &text);

// Writes text and its NUL at the marker found in the image, cut so that it
// never passes the 247-byte area or the image. Returns the offset, or -1
// when there is no marker or the text holds it.
qint64 write_tag_text(char *image, qint64 length, const QByteArray &text);

// This loader's tag, filtered for the viewer (see write_tag), as Latin-1.
QByteArray filtered_tag(const char *file_name);

// Writes this loader's filtered tag over the marker in a file image.
void write_tag(const char *file_name, char *image, int length);

// The tag pass of write_tag over image bytes that arrive in pieces: the same
// bytes come out as write_tag over the whole image would leave, with the
// marker found across piece borders. Holds back at most one tag area.
class TagStream {
public:
  using Out = std::function<void(const char *data, qint64 size)>;
  explicit TagStream(const char *name);
  void push(const char *data, qint64 size, const Out &out);
  // The end of the image: the held-back bytes go out.
  void finish(const Out &out);

private:
  QByteArray name_;
  QByteArray pending_;
  bool done_;
};

// The length of the text in an area that a tagging left at `at`: printable
// text, its NUL, then the 'X' fill up to the area's own last byte. -1 when
// the bytes there are no such area.
qint64 tagged_area_text(const char *image, qint64 length, qint64 at);

// The area of an earlier tagging whose text holds the marker found at
// `marker` (a tag written before such tags were refused), or -1.
qint64 tag_area_around(const char *image, qint64 length, qint64 marker);

// Writes this loader's tag into an existing executable in place: it is never
// created, extended or truncated. `name` is the name write_tag is told. The
// area is found by its marker; a viewer tagged before has none left, so
// `knownArea` (where an earlier tagging wrote, -1 when not known) is used
// instead when it still holds such an area, and the fill behind a shorter
// text is restored. A marker inside an earlier tag stands for that tag's
// area. Returns the area's offset, or -1 with `why` (the tag holds the
// marker; the file cannot be opened, sized or mapped: the system's reason,
// such as a running executable's; or no area is there). An untagged loader
// writes nothing.
qint64 write_tag_in_place(const QString &path, const char *name, qint64 knownArea = -1,
                          QString *why = nullptr);
