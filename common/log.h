// SPDX-License-Identifier: Apache-2.0
#pragma once

// The library's log facility. Lines look like "<qualified::name #line>[message]"
// and go to the host logger; the threshold is the cloud setting
// "usercenter/velalog/nvo_log_level", read once per process (default 5).
//
// Use the macros: a line below the threshold costs one comparison, its message
// expression is not evaluated and nothing is formatted.
//
//     CN_DEBUG(QStringLiteral("entrance"));
//     CN_INFO(CN_ITEM(reqId) % QStringLiteral(", ") % CN_ITEM(type));
//
// A line the threshold takes is written only when its logging category
// (common/logcategories.h) takes its level as well; that costs one more call
// and a load. The category is the one of the source file's layer: the
// compile definition CN_LOG_CATEGORY names it (set per folder by
// vevavivodova_log_category() in the folder's CMakeLists.txt). A library
// source without one does not compile once it logs; code outside the library
// logs to "vevavivodova.common". CN_VERBOSE writes a debug line to the
// layer's verbose category, where the layer has one (UDP: per datagram).

#include "common/logcategories.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <QStringBuilder>
#include <QUrl>
#include <QVarLengthArray>
#include <QVariant>

#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>

namespace cloud_notify {

enum LogLevel : int
{
    LogError = 0,
    LogWarning = 4,
    LogInfo = 5,
    LogDebug = 8,
};

namespace detail {
constexpr int kThresholdUnread = -0x7fffffff;
extern std::atomic<int> g_logThreshold;
int readLogThreshold();
// "void ns::KClass::method(int)" -> "ns::KClass::method"
QByteArray qualifiedFunctionName(const char* prettyFunction);
// The qualified name as it appears in a line: valid UTF-8, anything else
// replaced as a decoder replaces it.
QByteArray logFunctionName(const char* prettyFunction);
} // namespace detail

// The threshold in force: read at the first call, then kept.
inline int logThreshold()
{
    const int threshold = detail::g_logThreshold.load(std::memory_order_relaxed);
    return threshold != detail::kThresholdUnread ? threshold : detail::readLogThreshold();
}

inline bool logEnabled(int level)
{
    return level <= logThreshold();
}

// Whether `category` takes a line of `level`: errors are critical messages,
// warnings warnings, info lines info messages, the rest debug messages.
inline bool logCategoryEnabled(const QLoggingCategory& category, int level)
{
    if (level <= LogError) {
        return category.isCriticalEnabled();
    }
    if (level <= LogWarning) {
        return category.isWarningEnabled();
    }
    if (level <= LogInfo) {
        return category.isInfoEnabled();
    }
    return category.isDebugEnabled();
}

// A line without a category: the threshold alone decides (the macros check
// the category first).
void writeLog(int level, const QString& message, int line, const char* function);

namespace detail {
// An integer as a piece of a string builder, in decimal, as QString::number
// writes it, without a QString of its own.
template <typename T> struct LogDecimal
{
    T value;
};
template <typename T> struct IsLogDecimal : std::false_type
{};
template <typename T> struct IsLogDecimal<LogDecimal<T>> : std::true_type
{};

// A piece of a message that is ASCII text known when the source is compiled
// (CN_TEXT): written as its bytes, with nothing to convert.
struct LogAscii
{
    const char* text;
    size_t size;
};

constexpr bool isLogAscii(const char* text, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80 || text[i] == '\0') {
            return false;
        }
    }
    return true;
}

// Bytes of a known-ASCII piece at `at` (up to 16 in at most two stores).
inline char* appendLogAscii(char* at, const char* text, size_t size)
{
    if (size >= 8 && size <= 16) {
        std::memcpy(at, text, 8);
        std::memcpy(at + size - 8, text + size - 8, 8);
    } else if (size >= 4 && size < 8) {
        std::memcpy(at, text, 4);
        std::memcpy(at + size - 4, text + size - 4, 4);
    } else {
        std::memcpy(at, text, size);
    }
    return at + size;
}

template <typename T> struct IsStringBuilder : std::false_type
{};
template <typename A, typename B>
struct IsStringBuilder<QStringBuilder<A, B>>
    : std::is_same<typename QConcatenable<QStringBuilder<A, B>>::ConvertTo, QString>
{};

// The formatter of a line: writes the line's UTF-8 text at `out`, at most the
// room it was given, and returns the end.
using LogFormatter = char* (*)(char* out, const void* context);

// Hands a line of `level` to the host logger, which has `format(out, context)`
// write it in place, in at most `room` bytes. A level other than the four is
// not written.
void writeLogLine(int level, size_t room, LogFormatter format, const void* context);

// "<function #line>[" for one call site, made once: the qualified name of
// `prettyFunction` (as Q_FUNC_INFO gives it), valid UTF-8.
QByteArray logLinePrefix(const char* prettyFunction, int line);
// "<function #line>[" at `at`; `function` is valid UTF-8.
char* appendLogPrefix(char* at, const char* function, size_t functionSize, int line);

// A message being written as UTF-8: the next piece goes at `at`, which has
// the room asked for.
struct LogLine
{
    char* at = nullptr;
    // A high surrogate at the end of the last piece, waiting for the next
    // piece's first unit (0: none).
    char16_t pendingHigh = 0;
};
// UTF-16 as UTF-8 at line.at, 3 bytes of room per unit; a lone surrogate
// becomes U+FFFD. A pair split between two pieces is joined, as it is in the
// QString the pieces make.
void appendLogText(LogLine& line, const QChar* text, qsizetype size);
// Closes the message: a high surrogate still waiting becomes U+FFFD, then
// the closing ']'. Returns the end of the line.
char* endLogText(LogLine& line);

// Decimal digits, as QString::number writes them (at most 10 and 20 bytes).
char* appendLogDecimal32(char* at, quint32 value);
char* appendLogDecimal64(char* at, quint64 value);

template <typename T> char* appendLogInteger(char* at, T value)
{
    static_assert(std::is_integral_v<T>);
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned magnitude = Unsigned(value);
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) {
            *at++ = '-';
            magnitude = Unsigned(Unsigned(0) - magnitude);
        }
    }
    if constexpr (sizeof(Unsigned) <= sizeof(quint32)) {
        return appendLogDecimal32(at, quint32(magnitude));
    } else {
        return appendLogDecimal64(at, quint64(magnitude));
    }
}

// A piece of the message as UTF-8: strings and numbers directly, anything
// else laid out in UTF-16 as QString would lay it out, then converted.
template <typename T> void appendLogPiece(LogLine& line, const T& piece)
{
    if constexpr (std::is_same_v<T, QString>) {
        appendLogText(line, piece.constData(), piece.size());
    } else if constexpr (IsLogDecimal<T>::value) {
        if (line.pendingHigh != 0) {
            appendLogText(line, nullptr, 0);
        }
        line.at = appendLogInteger(line.at, piece.value);
    } else if constexpr (std::is_same_v<T, LogAscii>) {
        if (line.pendingHigh != 0) {
            appendLogText(line, nullptr, 0);
        }
        line.at = appendLogAscii(line.at, piece.text, piece.size);
    } else if constexpr (IsStringBuilder<T>::value) {
        appendLogPiece(line, piece.a);
        appendLogPiece(line, piece.b);
    } else {
        QVarLengthArray<QChar, 64> units(int(QConcatenable<T>::size(piece)));
        QChar* end = units.data();
        QConcatenable<T>::appendTo(piece, end);
        appendLogText(line, units.constData(), qsizetype(end - units.constData()));
    }
}

// The UTF-8 room a message may need: 3 bytes a UTF-16 unit.
template <typename T> size_t logMessageRoom(const T& message)
{
    return 3 * size_t(QConcatenable<T>::size(message));
}

// A message and what goes before it: a call site's prefix, made once, or a
// function name and a line.
template <typename T> struct LogMessage
{
    const T& message;
    const char* function;
    size_t functionSize;
    int line;
};

// "<function #line>[message]": after the prefix made already, or with the
// prefix made here from the function's name and the line.
template <typename T, bool Prefixed> char* formatLogMessage(char* out, const void* context)
{
    const auto& message = *static_cast<const LogMessage<T>*>(context);
    LogLine line;
    if constexpr (Prefixed) {
        std::memcpy(out, message.function, message.functionSize);
        line.at = out + message.functionSize;
    } else {
        line.at = appendLogPrefix(out, message.function, message.functionSize, message.line);
    }
    appendLogPiece(line, message.message);
    return endLogText(line);
}

// The macros' message after the call site's "<function #line>[", written in
// place in the host logger's buffer without making a QString of it.
template <typename T> void writeLogMessage(int level, const T& message, const QByteArray& prefix)
{
    if constexpr (std::is_same_v<T, QString> || IsStringBuilder<T>::value) {
        const LogMessage<T> context{message, prefix.constData(), size_t(prefix.size()), 0};
        writeLogLine(level, size_t(prefix.size()) + logMessageRoom(message) + 1,
                     &formatLogMessage<T, true>, &context);
    } else {
        writeLogMessage(level, QString(message), prefix);
    }
}

// The same with the function's name (valid UTF-8) and the line given.
template <typename T>
void writeLogMessage(int level, const T& message, int line, const QByteArray& function)
{
    if constexpr (std::is_same_v<T, QString> || IsStringBuilder<T>::value) {
        const LogMessage<T> context{message, function.constData(), size_t(function.size()), line};
        // "<", " #", 11 digits and sign, ">[", "]".
        writeLogLine(level, size_t(function.size()) + 20 + logMessageRoom(message),
                     &formatLogMessage<T, false>, &context);
    } else {
        writeLogMessage(level, QString(message), line, function);
    }
}
} // namespace detail

template <typename T> detail::LogDecimal<T> logNumber(T value)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    return {value};
}

void logDebug(const QString& message, int line, const char* function);
void logInfo(const QString& message, int line, const char* function);
void logWarning(const QString& message, int line, const char* function);

// Text of a logged value: numbers in decimal, booleans as 1 or 0.
inline QString logValue(const QString& value)
{
    return value;
}
inline QString logValue(const char* value)
{
    return QString::fromUtf8(value);
}
inline QString logValue(const QByteArray& value)
{
    return QString::fromUtf8(value);
}
inline QString logValue(const QUrl& value)
{
    return value.toString();
}
inline QString logValue(const QVariant& value)
{
    return value.toString();
}
template <typename T> auto logValue(const T& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return value ? QStringLiteral("1") : QStringLiteral("0");
    } else if constexpr (std::is_enum_v<T>) {
        return QString::number(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return logNumber(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return QString::number(value);
    } else {
        return QString(value);
    }
}

} // namespace cloud_notify

template <> struct QConcatenable<cloud_notify::detail::LogAscii>
{
    using type = cloud_notify::detail::LogAscii;
    using ConvertTo = QString;
    enum
    {
        ExactSize = true
    };
    static qsizetype size(const type& piece) { return qsizetype(piece.size); }
    static void appendTo(const type& piece, QChar*& out)
    {
        for (size_t i = 0; i < piece.size; ++i) {
            *out++ = QLatin1Char(piece.text[i]);
        }
    }
};

template <typename T> struct QConcatenable<cloud_notify::detail::LogDecimal<T>>
{
    using type = cloud_notify::detail::LogDecimal<T>;
    using ConvertTo = QString;
    enum
    {
        ExactSize = false
    };
    static qsizetype size(const type&) { return 20; }
    static void appendTo(const type& number, QChar*& out)
    {
        using Unsigned = std::make_unsigned_t<T>;
        Unsigned magnitude = Unsigned(number.value);
        if constexpr (std::is_signed_v<T>) {
            if (number.value < 0) {
                *out++ = QLatin1Char('-');
                magnitude = Unsigned(0) - magnitude;
            }
        }
        char16_t digits[20];
        int n = 0;
        do {
            digits[n++] = char16_t(u'0' + magnitude % 10);
            magnitude = Unsigned(magnitude / 10);
        } while (magnitude != 0);
        while (n > 0) {
            *out++ = QChar(digits[--n]);
        }
    }
};

#ifndef CN_LOG_CATEGORY
#ifdef CLOUDNOTIFY_BUILDING_LIBRARY
// The folder of this source has no vevavivodova_log_category() in its CMakeLists.txt.
#define CN_LOG_CATEGORY no_log_category_for_this_folder
#else
#define CN_LOG_CATEGORY common
#endif
#endif

// The verbose category of a layer: udp -> udpVerbose.
#define CN_LOG_VERBOSE_CATEGORY_(layer) ::cloud_notify::logcategory::layer##Verbose
#define CN_LOG_VERBOSE_CATEGORY(layer) CN_LOG_VERBOSE_CATEGORY_(layer)

// A line in the logging category `category` (a function such as
// cloud_notify::logcategory::tcp), when the threshold and the category take it.
#define CN_LOG_TO(category, level, message)                                                        \
    do {                                                                                           \
        if (::cloud_notify::logEnabled(level) &&                                                   \
            ::cloud_notify::logCategoryEnabled(category(), level)) {                               \
            /* Never destroyed: lines may still be written during static teardown. */              \
            static const QByteArray& cnLogPrefix_ =                                                \
                *new QByteArray(::cloud_notify::detail::logLinePrefix(Q_FUNC_INFO, __LINE__));     \
            ::cloud_notify::detail::writeLogMessage((level), message, cnLogPrefix_);               \
        }                                                                                          \
    } while (false)

// A line in the category of the source file's layer.
#define CN_LOG(level, message)                                                                     \
    CN_LOG_TO(::cloud_notify::logcategory::CN_LOG_CATEGORY, level, message)

#define CN_DEBUG(message) CN_LOG(::cloud_notify::LogDebug, message)
#define CN_INFO(message) CN_LOG(::cloud_notify::LogInfo, message)
#define CN_WARNING(message) CN_LOG(::cloud_notify::LogWarning, message)
#define CN_ERROR(message) CN_LOG(::cloud_notify::LogError, message)
// A debug line in the layer's verbose category ("vevavivodova.udp.verbose" in
// the UDP layer; elsewhere it does not compile).
#define CN_VERBOSE(message)                                                                        \
    CN_LOG_TO(CN_LOG_VERBOSE_CATEGORY(CN_LOG_CATEGORY), ::cloud_notify::LogDebug, message)

// ASCII text as a piece of a message, for lines written often: the same text
// as QStringLiteral(text) in the line, copied as bytes where a QStringLiteral
// is converted from UTF-16 each time. Anything but ASCII does not compile.
//
//     CN_INFO(CN_TEXT("reqId:") % logNumber(msgId));
#define CN_TEXT(text)                                                                              \
    (::cloud_notify::detail::LogAscii{text, [] {                                                   \
                                          static_assert(::cloud_notify::detail::isLogAscii(        \
                                                            text, sizeof(text) - 1),               \
                                                        "CN_TEXT takes ASCII text");               \
                                          return sizeof(text) - 1;                                 \
                                      }()})

// One "name=value" item, the name being the expression as written.
#define CN_ITEM(expr) (QStringLiteral(#expr "=") % ::cloud_notify::logValue(expr))
