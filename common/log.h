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

#include <QByteArray>
#include <QString>
#include <QStringBuilder>
#include <QUrl>
#include <QVariant>

#include <atomic>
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

void writeLog(int level, const QString& message, int line, const char* function);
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
template <typename T> QString logValue(const T& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return value ? QStringLiteral("1") : QStringLiteral("0");
    } else if constexpr (std::is_enum_v<T>) {
        return QString::number(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
        return QString::number(value);
    } else {
        return QString(value);
    }
}

} // namespace cloud_notify

#define CN_LOG(level, message)                                                                     \
    do {                                                                                           \
        if (::cloud_notify::logEnabled(level)) {                                                   \
            /* Never destroyed: lines may still be written during static teardown. */              \
            static const QByteArray& cnLogFunction_ =                                              \
                *new QByteArray(::cloud_notify::detail::qualifiedFunctionName(Q_FUNC_INFO));       \
            ::cloud_notify::writeLog((level), QString(message), __LINE__,                          \
                                     cnLogFunction_.constData());                                  \
        }                                                                                          \
    } while (false)

#define CN_DEBUG(message) CN_LOG(::cloud_notify::LogDebug, message)
#define CN_INFO(message) CN_LOG(::cloud_notify::LogInfo, message)
#define CN_WARNING(message) CN_LOG(::cloud_notify::LogWarning, message)
#define CN_ERROR(message) CN_LOG(::cloud_notify::LogError, message)

// One "name=value" item, the name being the expression as written.
#define CN_ITEM(expr) (QStringLiteral(#expr "=") % ::cloud_notify::logValue(expr))
