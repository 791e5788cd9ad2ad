// SPDX-License-Identifier: Apache-2.0
#include "common/log.h"

#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"

#include <cstring>
#include <mutex>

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

} // namespace detail

namespace {

const std::wstring kModule = L"VevavIvodOVA";

// UTF-16 text as wide characters (UTF-32 code points); a lone surrogate
// becomes U+FFFD, as QString::toStdWString() does.
void appendWide(std::wstring& out, const QString& text)
{
    // Room for one wide character per UTF-16 unit, then plain stores.
    const size_t start = out.size();
    out.resize(start + size_t(text.size()));
    wchar_t* at = &out[start];
    const QChar* in = text.constData();
    const QChar* const end = in + text.size();
    for (; in != end; ++in) {
        const char16_t c = in->unicode();
        if (c < 0xD800 || c > 0xDFFF) {
            *at++ = wchar_t(c);
        } else if (QChar::isHighSurrogate(c) && in + 1 != end && in[1].isLowSurrogate()) {
            *at++ = wchar_t(QChar::surrogateToUcs4(c, in[1].unicode()));
            ++in;
        } else {
            *at++ = wchar_t(0xFFFD);
        }
    }
    out.resize(size_t(at - out.data()));
}

// The qualified name is ASCII; anything else goes the long way.
void appendFunction(std::wstring& out, const char* function)
{
    const size_t length = std::strlen(function);
    const size_t start = out.size();
    out.resize(start + length);
    wchar_t* at = &out[start];
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(function[i]) >= 0x80) {
            out.resize(start + i);
            appendWide(out, QString::fromUtf8(function + i));
            return;
        }
        at[i] = wchar_t(function[i]);
    }
}

void appendNumber(std::wstring& out, int value)
{
    wchar_t digits[12];
    int n = 0;
    unsigned int magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
    do {
        digits[n++] = wchar_t(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        out.push_back(L'-');
    }
    while (n > 0) {
        out.push_back(digits[--n]);
    }
}

} // namespace

void writeLog(int level, const QString& message, int line, const char* function)
{
    if (level > logThreshold()) {
        return;
    }
    if (level != LogError && level != LogWarning && level != LogInfo && level != LogDebug) {
        return;
    }
    // "<function #line>[message]", built straight into the wide string the
    // host logger takes. Each thread reuses its own; a line logged from inside
    // the host logger (by a sink) gets a fresh one.
    thread_local std::wstring reused;
    thread_local bool inUse = false;
    std::wstring fresh;
    std::wstring& text = inUse ? fresh : reused;
    const bool owner = !inUse;
    inUse = true;
    text.clear();
    text.push_back(L'<');
    appendFunction(text, function ? function : "");
    text.append(L" #", 2);
    appendNumber(text, line);
    text.append(L">[", 2);
    appendWide(text, message);
    text.push_back(L']');
    switch (level) {
    case LogError:
        KxLoggerLite::writeError(kModule, text);
        break;
    case LogWarning:
        KxLoggerLite::writeWarning(kModule, text);
        break;
    case LogInfo:
        KxLoggerLite::writeInfo(kModule, text);
        break;
    default:
        KxLoggerLite::writeMsg(L"Debug", kModule, text);
        break;
    }
    if (owner) {
        inUse = false;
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
