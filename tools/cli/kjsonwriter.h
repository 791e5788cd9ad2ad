// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JSON lines of cloudnotify-cli written by hand into one buffer that is
// kept from line to line: no document, no QString per value. Strings are
// taken as UTF-8 bytes and written as QJsonDocument would write
// QString::fromUtf8() of them: a byte sequence that is not UTF-8 becomes
// U+FFFD as that conversion makes it, control characters are escaped, and the
// line is always valid UTF-8.

#include <QByteArray>

#include <string>

namespace cloud_notify::cli {

class KJsonWriter
{
public:
    // The pending text: whole lines, each ended by '\n'.
    const std::string& text() const { return m_text; }
    bool isEmpty() const { return m_text.empty(); }
    // Forgets the pending text; its storage stays for the next lines.
    void clear() { m_text.clear(); }

    // Starts an object line: {"event":"<event>","ts":"<now>"
    void beginLine(const char* event);
    // Ends the object and the line.
    void endLine();
    // Appends a line that is written already (one JSON object, no newline).
    void appendLine(const QByteArray& line);

    // ,"<key>": before a value (a plain ASCII key that needs no escaping).
    void key(const char* name);
    // The same for any name, escaped as a string.
    void key(const QByteArray& name);
    // { and } of a nested object; its first key() then has no comma.
    void beginObject();
    void endObject();
    void string(const char* utf8, int size);
    void string(const QByteArray& utf8) { string(utf8.constData(), utf8.size()); }
    // key(name) and string() of bytes that pass isPrintableText(), in one
    // pass over them; false, and nothing written, for any other bytes.
    bool printableField(const char* name, const char* utf8, int size);
    // The bytes as Base64, in quotes.
    void base64(const QByteArray& bytes);
    void number(qint64 value);
    // A message or request id: a number below 2^53, text from there on
    // (a JSON number of that size would not keep its value).
    void id(quint64 value);
    // A value that is JSON text already.
    void raw(const QByteArray& json);

    // The escaped form of the string appended to `out`, quotes included.
    static void appendString(std::string& out, const char* utf8, int size);
    // "yyyy-MM-ddTHH:mm:ss.zzzZ" of this time (milliseconds since the epoch, UTC).
    static void appendTimestamp(std::string& out, qint64 msecsSinceEpoch);
    // True when QString::fromUtf8() of the bytes encodes back to the same
    // bytes: well-formed UTF-8 (no overlong forms, no surrogates, nothing
    // above U+10FFFF) that does not start with a byte order mark.
    static bool isUtf8(const char* bytes, int size);
    // UTF-8 (as isUtf8()) without control characters other than tab, CR, LF.
    static bool isPrintableText(const char* bytes, int size);

private:
    void _separator();

    std::string m_text;
    bool m_first = false; // the next key() opens an object
    // The last line's start up to the time, and what it was made for.
    std::string m_start;
    qint64 m_startMs = -1;
    const char* m_startEvent = nullptr;
};

} // namespace cloud_notify::cli
