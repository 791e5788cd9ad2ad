// SPDX-License-Identifier: Apache-2.0
// Writes N copies of the receive path's per-push info line through the log
// facility into the host logger's file, as a host with an application object
// runs it (lines buffered, the flush timer on the event loop). Meant to be run
// under callgrind twice with different N: the difference over the difference
// in N is the cost of one line and of the loop around it, e.g.
//   valgrind --tool=callgrind ./bench_logline 1000 && ... ./bench_logline 101000
// With "harness" after N the loop calls an empty function in place of the
// line: the difference of the two is the line's own cost
// (bench/log/callgrind-logline.sh prints both).
// The log threshold is the default (5) when no settings are stored: run it
// with HOME and XDG_* pointing at an empty directory.

#include "common/log.h"
#include "host/kxloggerlite.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace cloud_notify {

// The line the manager writes for every pushed message.
void logOnePush(quint64 msgId, quint32 msgType)
{
    CN_INFO(CN_TEXT("reqId:") % logNumber(msgId) % CN_TEXT(" msgType:") % logNumber(msgType));
}

// The same call with no line: what the loop and the event loop cost alone.
__attribute__((noinline)) void logNothing(quint64 msgId, quint32 msgType)
{
    asm volatile("" : : "r"(msgId), "r"(msgType));
}

} // namespace cloud_notify

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const long long lines = argc > 1 ? std::atoll(argv[1]) : 100000;
    const bool harnessOnly = argc > 2 && std::strcmp(argv[2], "harness") == 0;
    void (*const logLine)(quint64, quint32) =
        harnessOnly ? &cloud_notify::logNothing : &cloud_notify::logOnePush;
    const QString path = QDir::tempPath() + QStringLiteral("/bench_logline.log");
    KxLoggerLite::setOutput(false, path);
    quint64 msgId = 1609459200000000ull;
    // In runs of 64, as a busy read delivers them, the event loop between.
    long long left = lines;
    std::function<void()> step = [&] {
        for (int i = 0; i < 64 && left > 0; ++i, --left) {
            logLine(++msgId, 4001);
        }
        if (left > 0) {
            QTimer::singleShot(0, &app, step);
        } else {
            KxLoggerLite::flush();
            app.quit();
        }
    };
    QTimer::singleShot(0, &app, step);
    const int rc = app.exec();
    QFile::remove(path);
    std::printf("%lld lines\n", lines);
    return rc;
}
