// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kjsonwriter.h"

#include <QDateTime>
#include <QString>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cloud_notify::cli {

namespace {

const char kHex[] = "0123456789abcdef";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The length of the well-formed sequence at `p` (at most `left` bytes), 0 if
// there is none: the table of well-formed byte sequences of Unicode.
int sequenceLength(const unsigned char* p, int left)
{
    const unsigned char b = p[0];
    if (b < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) {
            low = 0xA0; // no overlong form
        } else if (b == 0xED) {
            high = 0x9F; // no surrogate
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) {
            low = 0x90;
        } else if (b == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) {
        return 0;
    }
    for (int i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool startsWithByteOrderMark(const char* bytes, int size)
{
    return size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0;
}

// Eight bytes at a time: a word of plain ASCII text is passed over whole.
constexpr quint64 kOnes = 0x0101010101010101ULL;
constexpr quint64 kHighBits = 0x8080808080808080ULL;

quint64 word(const char* p)
{
    quint64 w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Nonzero when a byte of the word is below n (n at most 128).
constexpr quint64 hasLess(quint64 w, quint64 n)
{
    return (w - kOnes * n) & ~w & kHighBits;
}

constexpr quint64 hasByte(quint64 w, quint64 b)
{
    return hasLess(w ^ (kOnes * b), 1);
}

#if defined(__SSE2__)
// Sixteen bytes at a time: the mask of the bytes below 0x20 and of those
// from 0x80 up (as unsigned bytes).
inline int controlOrHighMask(__m128i v)
{
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return _mm_movemask_epi8(_mm_or_si128(control, v));
}

// The mask of the bytes a JSON string must escape: below 0x20, '"' and '\\'.
inline int escapeMask(__m128i v)
{
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
}
#endif

// Well-formed UTF-8; with `printable` also no control character but tab,
// CR and LF.
template <bool printable> bool checkText(const char* bytes, int size)
{
    if (startsWithByteOrderMark(bytes, size)) {
        return false; // QString::fromUtf8() drops it
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    int i = 0;
    while (i < size) {
#if defined(__SSE2__)
        if (size - i >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            if ((printable ? controlOrHighMask(v) : _mm_movemask_epi8(v)) == 0) {
                i += 16;
                continue;
            }
        }
#endif
        if (size - i >= 8) {
            const quint64 w = word(bytes + i);
            if ((w & kHighBits) == 0 && (!printable || hasLess(w, 0x20) == 0)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (printable && c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                return false;
            }
            ++i;
            continue;
        }
        const int length = sequenceLength(p + i, size - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// The escape of an ASCII byte that a JSON string cannot hold as it is.
void appendEscape(std::string& out, unsigned char c)
{
    out += '\\';
    switch (c) {
    case '"':
        out += '"';
        break;
    case '\\':
        out += '\\';
        break;
    case '\b':
        out += 'b';
        break;
    case '\f':
        out += 'f';
        break;
    case '\n':
        out += 'n';
        break;
    case '\r':
        out += 'r';
        break;
    case '\t':
        out += 't';
        break;
    default: {
        const char u[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
        break;
    }
    }
}

void appendEscaped(std::string& out, const char* utf8, int size)
{
    const char* run = utf8; // bytes written as they are, not yet appended
    const char* const end = utf8 + size;
    const char* p = utf8;
    while (p != end) {
#if defined(__SSE2__)
        if (end - p >= 16) {
            const int mask = escapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            if (mask == 0) {
                p += 16;
                continue;
            }
            // Straight to the first byte to escape.
            p += __builtin_ctz(unsigned(mask));
        }
#endif
        if (end - p >= 8) {
            const quint64 w = word(p);
            if ((hasLess(w, 0x20) | hasByte(w, '"') | hasByte(w, '\\')) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out.append(run, size_t(p - run));
        run = ++p;
        appendEscape(out, c);
    }
    out.append(run, size_t(end - run));
}

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
void civilFromDays(qint64 days, qint64& year, int& month, int& day)
{
    days += 719468;
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 dayOfEra = days - era * 146097;
    const qint64 yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

char* putDigits(char* at, qint64 value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = char('0' + value % 10);
        value /= 10;
    }
    return at + digits;
}

} // namespace

bool KJsonWriter::isUtf8(const char* bytes, int size)
{
    return checkText<false>(bytes, size);
}

bool KJsonWriter::isPrintableText(const char* bytes, int size)
{
    return checkText<true>(bytes, size);
}

void KJsonWriter::appendString(std::string& out, const char* utf8, int size)
{
    out += '"';
    if (isUtf8(utf8, size)) {
        appendEscaped(out, utf8, size);
    } else {
        // Rare: let the conversion a QString would make choose the
        // replacement characters, then write its UTF-8.
        const QByteArray valid = QString::fromUtf8(utf8, size).toUtf8();
        appendEscaped(out, valid.constData(), valid.size());
    }
    out += '"';
}

void KJsonWriter::appendTimestamp(std::string& out, qint64 msecsSinceEpoch)
{
    qint64 days = msecsSinceEpoch / 86400000;
    qint64 msOfDay = msecsSinceEpoch % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    qint64 year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    if (year < 0 || year > 9999) {
        // Outside what four digits hold: as Qt writes it.
        out += QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC)
                   .toString(Qt::ISODateWithMs)
                   .toStdString();
        return;
    }
    char text[24];
    char* at = putDigits(text, year, 4);
    *at++ = '-';
    at = putDigits(at, month, 2);
    *at++ = '-';
    at = putDigits(at, day, 2);
    *at++ = 'T';
    at = putDigits(at, msOfDay / 3600000, 2);
    *at++ = ':';
    at = putDigits(at, msOfDay / 60000 % 60, 2);
    *at++ = ':';
    at = putDigits(at, msOfDay / 1000 % 60, 2);
    *at++ = '.';
    at = putDigits(at, msOfDay % 1000, 3);
    *at++ = 'Z';
    out.append(text, size_t(at - text));
}

void KJsonWriter::beginLine(const char* event)
{
    // The start of the line, time included, is made once per millisecond.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now != m_startMs || event != m_startEvent) {
        m_start = "{\"event\":\"";
        m_start += event;
        m_start += "\",\"ts\":\"";
        appendTimestamp(m_start, now);
        m_start += '"';
        m_startMs = now;
        m_startEvent = event;
    }
    m_text += m_start;
    m_first = false;
}

void KJsonWriter::endLine()
{
    m_text += "}\n";
}

void KJsonWriter::appendLine(const QByteArray& line)
{
    m_text.append(line.constData(), size_t(line.size()));
    m_text += '\n';
}

void KJsonWriter::_separator()
{
    if (m_first) {
        m_first = false;
    } else {
        m_text += ',';
    }
}

void KJsonWriter::key(const char* name)
{
    const size_t length = std::strlen(name);
    const bool comma = !m_first;
    m_first = false;
    // Made on the stack and appended in one piece: appending to a string
    // that has the room is a copy, where growing it fills the room first.
    char text[64];
    if (length > sizeof text - 4) {
        m_text += comma ? ",\"" : "\"";
        m_text.append(name, length);
        m_text += "\":";
        return;
    }
    char* p = text;
    *p = ',';
    p += comma ? 1 : 0;
    *p++ = '"';
    std::memcpy(p, name, length);
    p += length;
    *p++ = '"';
    *p++ = ':';
    m_text.append(text, size_t(p - text));
}

void KJsonWriter::key(const QByteArray& name)
{
    _separator();
    appendString(m_text, name.constData(), name.size());
    m_text += ':';
}

void KJsonWriter::beginObject()
{
    m_text += '{';
    m_first = true;
}

void KJsonWriter::endObject()
{
    m_text += '}';
    m_first = false;
}

void KJsonWriter::string(const char* utf8, int size)
{
    appendString(m_text, utf8, size);
}

bool KJsonWriter::printableField(const char* name, const char* utf8, int size)
{
    if (startsWithByteOrderMark(utf8, size)) {
        return false;
    }
    // Checked and escaped in one pass; the field is taken back when a byte
    // turns out not to be printable text.
    const size_t start = m_text.size();
    const bool first = m_first;
    key(name);
    m_text += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    const unsigned char* const end = p + size;
    const unsigned char* run = p; // bytes written as they are, not yet appended
    while (p != end) {
#if defined(__SSE2__)
        if (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const int special = controlOrHighMask(v) | escapeMask(v);
            if (special == 0) {
                p += 16;
                continue;
            }
            // Straight to the first byte that needs a look.
            p += __builtin_ctz(unsigned(special));
        }
#endif
        const unsigned char c = *p;
        if (c >= 0x80) {
            const int length = sequenceLength(p, int(end - p));
            if (length == 0) {
                m_text.resize(start);
                m_first = first;
                return false;
            }
            p += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            m_text.resize(start);
            m_first = first;
            return false;
        }
        m_text.append(reinterpret_cast<const char*>(run), size_t(p - run));
        run = ++p;
        appendEscape(m_text, c);
    }
    m_text.append(reinterpret_cast<const char*>(run), size_t(end - run));
    m_text += '"';
    return true;
}

void KJsonWriter::base64(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int size = bytes.size();
    const size_t start = m_text.size();
    m_text.resize(start + 2 + size_t(size + 2) / 3 * 4);
    char* at = &m_text[start];
    *at++ = '"';
    int i = 0;
    for (; i + 2 < size; i += 3) {
        const unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8 | p[i + 2];
        *at++ = kBase64[v >> 18];
        *at++ = kBase64[(v >> 12) & 0x3F];
        *at++ = kBase64[(v >> 6) & 0x3F];
        *at++ = kBase64[v & 0x3F];
    }
    if (i < size) {
        const unsigned v = unsigned(p[i]) << 16 | (i + 1 < size ? unsigned(p[i + 1]) << 8 : 0u);
        *at++ = kBase64[v >> 18];
        *at++ = kBase64[(v >> 12) & 0x3F];
        *at++ = i + 1 < size ? kBase64[(v >> 6) & 0x3F] : '=';
        *at++ = '=';
    }
    *at = '"';
}

void KJsonWriter::number(qint64 value)
{
    char text[24];
    char* end = text + sizeof text;
    char* at = end;
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    do {
        *--at = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--at = '-';
    }
    m_text.append(at, size_t(end - at));
}

void KJsonWriter::id(quint64 value)
{
    if (value < (Q_UINT64_C(1) << 53)) {
        number(qint64(value));
        return;
    }
    char text[24];
    char* end = text + sizeof text;
    char* at = end;
    *--at = '"';
    do {
        *--at = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    *--at = '"';
    m_text.append(at, size_t(end - at));
}

void KJsonWriter::raw(const QByteArray& json)
{
    m_text.append(json.constData(), size_t(json.size()));
}

} // namespace cloud_notify::cli
