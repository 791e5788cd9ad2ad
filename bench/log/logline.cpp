// SPDX-License-Identifier: Apache-2.0
// Writes N copies of the receive path's per-push info line through the log
// facility into the host logger's file, as a host with an application object
// runs it (lines buffered, the flush timer on the event loop). Meant to be run
// under callgrind twice with different N: the difference over the difference
// in N is the cost of one line, e.g.
//   valgrind --tool=callgrind ./bench_logline 1000 && ... ./bench_logline 101000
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
#include <functional>

namespace cloud_notify {

// The line the manager writes for every pushed message.
void logOnePush(quint64 msgId, quint32 msgType)
{
    CN_INFO(QStringLiteral("reqId:") % logNumber(msgId) % QStringLiteral(" msgType:") %
            logNumber(msgType));
}

} // namespace cloud_notify

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const long long lines = argc > 1 ? std::atoll(argv[1]) : 100000;
    const QString path = QDir::tempPath() + QStringLiteral("/bench_logline.log");
    KxLoggerLite::setOutput(false, path);
    quint64 msgId = 1609459200000000ull;
    // In runs of 64, as a busy read delivers them, the event loop between.
    long long left = lines;
    std::function<void()> step = [&] {
        for (int i = 0; i < 64 && left > 0; ++i, --left) {
            cloud_notify::logOnePush(++msgId, 4001);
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
