// SPDX-License-Identifier: Apache-2.0
#include "common/log.h"

#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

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

// The longest line kept in the reused buffer between lines.
constexpr size_t kKeptCapacity = 64 * 1024;

char* appendNumber(char* at, int value)
{
    char digits[12];
    int n = 0;
    unsigned int magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *at++ = '-';
    }
    while (n > 0) {
        *at++ = digits[--n];
    }
    return at;
}

bool loggerLevel(int level, KxLoggerLite::Level& out)
{
    switch (level) {
    case LogError:
        out = KxLoggerLite::Level::Error;
        return true;
    case LogWarning:
        out = KxLoggerLite::Level::Warning;
        return true;
    case LogInfo:
        out = KxLoggerLite::Level::Info;
        return true;
    case LogDebug:
        out = KxLoggerLite::Level::Debug;
        return true;
    default:
        return false;
    }
}

// Each thread's line buffer, and whether a line is being made in it (a line
// logged from inside the host logger, by a sink, gets a fresh one).
thread_local std::string t_reused;
thread_local bool t_inUse = false;

} // namespace

namespace detail {

const char kLogDigitPairs[201] = "00010203040506070809"
                                 "10111213141516171819"
                                 "20212223242526272829"
                                 "30313233343536373839"
                                 "40414243444546474849"
                                 "50515253545556575859"
                                 "60616263646566676869"
                                 "70717273747576777879"
                                 "80818283848586878889"
                                 "90919293949596979899";

void appendLogText(LogLine& line, const QChar* in, qsizetype size)
{
    char* at = line.at;
    const QChar* const end = in + size;
    if (line.pendingHigh != 0) {
        const char16_t high = line.pendingHigh;
        line.pendingHigh = 0;
        if (in != end && in->isLowSurrogate()) {
            const char32_t u = QChar::surrogateToUcs4(high, in->unicode());
            ++in;
            *at++ = char(0xF0 | (u >> 18));
            *at++ = char(0x80 | ((u >> 12) & 0x3F));
            *at++ = char(0x80 | ((u >> 6) & 0x3F));
            *at++ = char(0x80 | (u & 0x3F));
        } else {
            *at++ = char(0xEF);
            *at++ = char(0xBF);
            *at++ = char(0xBD);
        }
    }
    // ASCII four units at a time.
    while (end - in >= 4) {
        quint64 units;
        std::memcpy(&units, in, 8);
        if ((units & 0xFF80FF80FF80FF80ull) != 0) {
            break;
        }
        at[0] = char(units);
        at[1] = char(units >> 16);
        at[2] = char(units >> 32);
        at[3] = char(units >> 48);
        at += 4;
        in += 4;
    }
    for (; in != end; ++in) {
        const char16_t c = in->unicode();
        if (c < 0x80) {
            *at++ = char(c);
        } else if (c < 0x800) {
            *at++ = char(0xC0 | (c >> 6));
            *at++ = char(0x80 | (c & 0x3F));
        } else if (c < 0xD800 || c > 0xDFFF) {
            *at++ = char(0xE0 | (c >> 12));
            *at++ = char(0x80 | ((c >> 6) & 0x3F));
            *at++ = char(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c) && in + 1 == end) {
            line.pendingHigh = c;
        } else if (QChar::isHighSurrogate(c) && in[1].isLowSurrogate()) {
            const char32_t u = QChar::surrogateToUcs4(c, in[1].unicode());
            ++in;
            *at++ = char(0xF0 | (u >> 18));
            *at++ = char(0x80 | ((u >> 12) & 0x3F));
            *at++ = char(0x80 | ((u >> 6) & 0x3F));
            *at++ = char(0x80 | (u & 0x3F));
        } else {
            *at++ = char(0xEF);
            *at++ = char(0xBF);
            *at++ = char(0xBD);
        }
    }
    line.at = at;
}

bool beginLogLine(int level, size_t room, int line, const char* function, size_t functionSize,
                  LogLine& out)
{
    KxLoggerLite::Level unused;
    if (!loggerLevel(level, unused)) {
        return false;
    }
    out.owner = !t_inUse;
    out.text = out.owner ? &t_reused : &out.fresh;
    t_inUse = true;
    // "<function #line>[message]"
    const size_t need = functionSize + room + 20;
    if (out.text->size() < need) {
        out.text->resize(need);
    }
    char* at = &(*out.text)[0];
    *at++ = '<';
    std::memcpy(at, function, functionSize);
    at += functionSize;
    *at++ = ' ';
    *at++ = '#';
    at = appendNumber(at, line);
    *at++ = '>';
    *at++ = '[';
    out.at = at;
    return true;
}

void endLogLine(int level, LogLine& line)
{
    if (line.pendingHigh != 0) {
        appendLogText(line, nullptr, 0);
    }
    *line.at++ = ']';
    KxLoggerLite::Level target = KxLoggerLite::Level::Debug;
    loggerLevel(level, target);
    const char* const start = line.text->data();
    KxLoggerLite::writeUtf8(target, kModule, std::string_view(start, size_t(line.at - start)));
    if (line.owner) {
        if (t_reused.size() > kKeptCapacity) {
            std::string().swap(t_reused);
        }
        t_inUse = false;
    }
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
    detail::LogLine out;
    if (detail::beginLogLine(level, 3 * size_t(message.size()), line, name, length, out)) {
        detail::appendLogText(out, message.constData(), message.size());
        detail::endLogLine(level, out);
    }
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
