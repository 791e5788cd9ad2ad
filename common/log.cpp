#include "common/log.h"

#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"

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
}

void writeLog(int level, const QString& message, int line, const char* function)
{
    if (level > logThreshold()) {
        return;
    }
    const std::wstring text = QStringLiteral("<%1 #%2>[%3]")
                                  .arg(QString::fromUtf8(function), QString::number(line), message)
                                  .toStdWString();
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
    case LogDebug:
        KxLoggerLite::writeMsg(L"Debug", kModule, text);
        break;
    default:
        break;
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
