// SPDX-License-Identifier: Apache-2.0
#include "common/log.h"

#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cloud_notify {
namespace detail {

std::atomic<int> g_logThreshold{kThresholdUnread};

int readLogThreshold()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Read as text: a value that is not a number gives 0 (errors only).
        KLUMCloudSettings settings;
        const int threshold = settings.value(QStringLiteral("usercenter/velalog/nvo_log_level"), 5)
                                  .toString()
                                  .toInt();
        g_logThreshold.store(threshold, std::memory_order_relaxed);
    });
    return g_logThreshold.load(std::memory_order_relaxed);
}

QByteArray qualifiedFunctionName(const char* prettyFunction)
{
    const QByteArray text(prettyFunction ? prettyFunction : "");
    // The name ends at the first parenthesis outside template arguments; it
    // starts after the last space before that (the return type ends there).
    int depth = 0;
    int start = 0;
    int end = text.size();
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (depth == 0 && c == ' ') {
            start = i + 1;
        } else if (depth == 0 && c == '(') {
            end = i;
            break;
        }
    }
    return text.mid(start, end - start);
}

QByteArray logFunctionName(const char* prettyFunction)
{
    const QByteArray name = qualifiedFunctionName(prettyFunction);
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return QString::fromUtf8(name).toUtf8();
        }
    }
    return name;
}

} // namespace detail

namespace {

constexpr std::string_view kModule = "VevavIvodOVA";

// "00" to "99", for two digits at a time.
const char kDigitPairs[201] = "00010203040506070809"
                              "10111213141516171819"
                              "20212223242526272829"
                              "30313233343536373839"
                              "40414243444546474849"
                              "50515253545556575859"
                              "60616263646566676869"
                              "70717273747576777879"
                              "80818283848586878889"
                              "90919293949596979899";

// Two digits of `value` < 100.
inline void putPair(char* at, unsigned value)
{
    std::memcpy(at, &kDigitPairs[2 * value], 2);
}

// The digits of a number are taken two at a time from a 32.32 fixed-point
// fraction: the first pair is its integer part, each next one the integer
// part of the fraction times 100. The factors make the first pair the value
// over 100, 10^4 or 10^6 (exact for every value below 10^4, 10^6 or 10^8).
inline quint64 fixedOverHundred(quint32 value)
{
    return quint64(value) * 42949673u;
}
inline quint64 fixedOverTenThousand(quint32 value)
{
    return quint64(value) * 429497u;
}
inline quint64 fixedOverMillion(quint32 value)
{
    return ((quint64(value) * 2251799815u) >> 19) + 4;
}

// The next two digits of a fraction.
inline char* putNextPair(char* at, quint64& fixed)
{
    fixed = 100 * quint64(quint32(fixed));
    putPair(at, unsigned(fixed >> 32));
    return at + 2;
}

// The first one or two digits: the integer part of the fraction.
inline char* putLeading(char* at, quint64 fixed)
{
    const unsigned first = unsigned(fixed >> 32);
    if (first < 10) {
        *at = char('0' + first);
        return at + 1;
    }
    putPair(at, first);
    return at + 2;
}

// Eight digits of `value` < 10^8, leading zeros included.
Q_ALWAYS_INLINE char* putEight(char* at, quint32 value)
{
    quint64 fixed = fixedOverMillion(value);
    putPair(at, unsigned(fixed >> 32));
    at = putNextPair(at + 2, fixed);
    at = putNextPair(at, fixed);
    return putNextPair(at, fixed);
}

// `value` < 10^8 without leading zeros.
Q_ALWAYS_INLINE char* putUpToEight(char* at, quint32 value)
{
    if (value < 100) {
        if (value < 10) {
            *at = char('0' + value);
            return at + 1;
        }
        putPair(at, value);
        return at + 2;
    }
    if (value < 10000) {
        quint64 fixed = fixedOverHundred(value);
        at = putLeading(at, fixed);
        return putNextPair(at, fixed);
    }
    if (value < 1000000) {
        quint64 fixed = fixedOverTenThousand(value);
        at = putLeading(at, fixed);
        at = putNextPair(at, fixed);
        return putNextPair(at, fixed);
    }
    quint64 fixed = fixedOverMillion(value);
    at = putLeading(at, fixed);
    at = putNextPair(at, fixed);
    at = putNextPair(at, fixed);
    return putNextPair(at, fixed);
}

// `size` UTF-16 units as bytes when all of them are ASCII (false, and some
// bytes written, otherwise). Blocks of units are loaded whole; a rest shorter
// than a block is taken by a block that overlaps the one before.
bool putAscii(char* at, const char16_t* in, qsizetype size)
{
#if defined(__SSE2__)
    if (size >= 8) {
        // Eight units a block. Packed with signed saturation, a unit from
        // 0x80 to 0x7FFF becomes a byte with its top bit set; units from
        // 0x8000 up have the top bit of their own high byte set.
        for (qsizetype i = 0;; i += 8) {
            const qsizetype from = std::min(i, size - 8);
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + from));
            const __m128i bytes = _mm_packus_epi16(units, units);
            if (_mm_movemask_epi8(_mm_or_si128(bytes, units)) != 0) {
                return false;
            }
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at + from), bytes);
            if (from == size - 8) {
                return true;
            }
        }
    }
    if (size >= 4) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + size - 4));
        const __m128i bytes = _mm_packus_epi16(first, last);
        if (_mm_movemask_epi8(_mm_or_si128(bytes, _mm_or_si128(first, last))) != 0) {
            return false;
        }
        const int firstBytes = _mm_cvtsi128_si32(bytes);
        const int lastBytes = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
        std::memcpy(at, &firstBytes, 4);
        std::memcpy(at + size - 4, &lastBytes, 4);
        return true;
    }
#else
    if (size >= 4) {
        for (qsizetype i = 0;; i += 4) {
            const qsizetype from = std::min(i, size - 4);
            quint64 units;
            std::memcpy(&units, in + from, 8);
            if ((units & 0xFF80FF80FF80FF80ull) != 0) {
                return false;
            }
            at[from] = char(units);
            at[from + 1] = char(units >> 16);
            at[from + 2] = char(units >> 32);
            at[from + 3] = char(units >> 48);
            if (from == size - 4) {
                return true;
            }
        }
    }
#endif
    for (qsizetype i = 0; i < size; ++i) {
        if (in[i] >= 0x80) {
            return false;
        }
        at[i] = char(in[i]);
    }
    return true;
}

char* putFourBytes(char* at, const char* utf8)
{
    std::memcpy(at, utf8, 4);
    return at + 4;
}

char* putReplacement(char* at)
{
    *at++ = char(0xEF);
    *at++ = char(0xBF);
    *at++ = char(0xBD);
    return at;
}

char* putSupplementary(char* at, char32_t u)
{
    const char bytes[4] = {char(0xF0 | (u >> 18)), char(0x80 | ((u >> 12) & 0x3F)),
                           char(0x80 | ((u >> 6) & 0x3F)), char(0x80 | (u & 0x3F))};
    return putFourBytes(at, bytes);
}

// The message of writeLog(): a function's name, a line and a QString.
struct PlainMessage
{
    const QString& message;
    const char* function;
    size_t functionSize;
    int line;
};

char* formatPlainMessage(char* out, const void* context)
{
    const auto& plain = *static_cast<const PlainMessage*>(context);
    detail::LogLine line;
    line.at = detail::appendLogPrefix(out, plain.function, plain.functionSize, plain.line);
    detail::appendLogText(line, plain.message.constData(), plain.message.size());
    return detail::endLogText(line);
}

} // namespace

namespace detail {

void writeLogLine(int level, size_t room, LogFormatter format, const void* context)
{
    using Head = KxLoggerLite::LineHead;
    using Level = KxLoggerLite::Level;
    // The heads of the four levels' lines, laid out once. Never destroyed:
    // lines may still be written during static teardown.
    static const Head* const heads = new Head[4]{{Level::Error, kModule},
                                                 {Level::Warning, kModule},
                                                 {Level::Info, kModule},
                                                 {Level::Debug, kModule}};
    // Info and debug lines are the common ones; other levels are not written.
    const Head* const head = level == LogInfo      ? &heads[2]
                             : level == LogDebug   ? &heads[3]
                             : level == LogWarning ? &heads[1]
                             : level == LogError   ? &heads[0]
                                                   : nullptr;
    if (head) {
        KxLoggerLite::writeUtf8(*head, room, format, context);
    }
}

QByteArray logLinePrefix(const char* prettyFunction, int line)
{
    const QByteArray function = logFunctionName(prettyFunction);
    QByteArray prefix(function.size() + 20, Qt::Uninitialized);
    char* const end =
        appendLogPrefix(prefix.data(), function.constData(), size_t(function.size()), line);
    prefix.truncate(int(end - prefix.constData()));
    return prefix;
}

char* appendLogPrefix(char* at, const char* function, size_t functionSize, int line)
{
    *at++ = '<';
    std::memcpy(at, function, functionSize);
    at += functionSize;
    *at++ = ' ';
    *at++ = '#';
    at = appendLogInteger(at, line);
    *at++ = '>';
    *at++ = '[';
    return at;
}

char* appendLogDecimal32(char* at, quint32 value)
{
    if (value < 100000000u) {
        return putUpToEight(at, value);
    }
    // Nine or ten digits: at most 42 before the last eight.
    at = putUpToEight(at, value / 100000000u);
    return putEight(at, value % 100000000u);
}

char* appendLogDecimal64(char* at, quint64 value)
{
    if (value <= 0xFFFFFFFFu) {
        return appendLogDecimal32(at, quint32(value));
    }
    const quint64 high = value / 100000000u;
    const auto low = quint32(value - high * 100000000u);
    if (high < 100000000u) {
        at = putUpToEight(at, quint32(high));
    } else {
        // At most 1844 before the last sixteen digits.
        at = putUpToEight(at, quint32(high / 100000000u));
        at = putEight(at, quint32(high % 100000000u));
    }
    return putEight(at, low);
}

void appendLogText(LogLine& line, const QChar* text, qsizetype size)
{
    const char16_t* in = reinterpret_cast<const char16_t*>(text);
    if (line.pendingHigh == 0 && putAscii(line.at, in, size)) {
        line.at += size;
        return;
    }
    char* at = line.at;
    const char16_t* const end = in + size;
    if (line.pendingHigh != 0) {
        const char16_t high = line.pendingHigh;
        line.pendingHigh = 0;
        if (in != end && QChar::isLowSurrogate(*in)) {
            at = putSupplementary(at, QChar::surrogateToUcs4(high, *in));
            ++in;
        } else {
            at = putReplacement(at);
        }
    }
    for (; in != end; ++in) {
        const char16_t c = *in;
        if (c < 0x80) {
            *at++ = char(c);
        } else if (c < 0x800) {
            *at++ = char(0xC0 | (c >> 6));
            *at++ = char(0x80 | (c & 0x3F));
        } else if (!QChar::isSurrogate(c)) {
            *at++ = char(0xE0 | (c >> 12));
            *at++ = char(0x80 | ((c >> 6) & 0x3F));
            *at++ = char(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c) && in + 1 == end) {
            line.pendingHigh = c;
        } else if (QChar::isHighSurrogate(c) && QChar::isLowSurrogate(in[1])) {
            at = putSupplementary(at, QChar::surrogateToUcs4(c, in[1]));
            ++in;
        } else {
            at = putReplacement(at);
        }
    }
    line.at = at;
}

char* endLogText(LogLine& line)
{
    if (line.pendingHigh != 0) {
        appendLogText(line, nullptr, 0);
    }
    *line.at++ = ']';
    return line.at;
}

} // namespace detail

void writeLog(int level, const QString& message, int line, const char* function)
{
    if (level > logThreshold()) {
        return;
    }
    const char* name = function ? function : "";
    size_t length = std::strlen(name);
    QByteArray valid;
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0x80) {
            // Invalid UTF-8 is replaced as the decoder replaces it.
            valid = QString::fromUtf8(name).toUtf8();
            name = valid.constData();
            length = size_t(valid.size());
            break;
        }
    }
    const PlainMessage plain{message, name, length, line};
    // "<", " #", 11 digits and sign, ">[", "]".
    detail::writeLogLine(level, length + 20 + 3 * size_t(message.size()), &formatPlainMessage,
                         &plain);
}

void logDebug(const QString& message, int line, const char* function)
{
    writeLog(LogDebug, message, line, function);
}

void logInfo(const QString& message, int line, const char* function)
{
    writeLog(LogInfo, message, line, function);
}

void logWarning(const QString& message, int line, const char* function)
{
    writeLog(LogWarning, message, line, function);
}

} // namespace cloud_notify
