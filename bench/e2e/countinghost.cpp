// SPDX-License-Identifier: Apache-2.0
// The end-to-end benchmark's host: loads the shared library the way a host
// does (KCoreApplication, QLibrary, the one export), logs in, counts what
// reaches its notifier's sigMessageReceived and reports on standard output
// (bench/e2e/e2eprotocol.h). The push server comes from the settings the
// driver wrote.
//
//   e2e_host <library> <pushes> [paced]
//
// E2E_USER_TYPE in the environment sets the login's user type (the UDP
// channel is chosen for some).

#include "e2eprotocol.h"

#include "host/kcoreapplication.h"
#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"
#include "protocol/messageitem.h"

#include <QLibrary>
#include <QObject>

#include <cstdio>
#include <cstdlib>
#include <vector>

class CountingHost : public QObject
{
    Q_OBJECT
public:
    long long expected = 0;
    bool paced = false;

public slots:
    void onStatus(int status)
    {
        if (status != 5 || m_ready) {
            return;
        }
        m_ready = true;
        m_measurement.announceReady();
        if (expected == 0) {
            return;
        }
        m_latencies.reserve(size_t(paced ? expected : 0));
    }

    void onPush(cloud_notify::protocol::MessageItem item)
    {
        ++m_received;
        if (paced && item.data.size() >= 8) {
            const auto* tail = reinterpret_cast<const unsigned char*>(item.data.constData()) +
                               item.data.size() - 8;
            m_latencies.push_back(e2e::monotonicNs() - e2e::getLe(tail, 8));
        }
        if (m_received == expected) {
            m_measurement.printDone(m_latencies);
            // The driver ends the process once every acknowledgement is in.
        }
    }

private:
    bool m_ready = false;
    long long m_received = 0;
    e2e::ReceiverMeasurement m_measurement;
    std::vector<uint64_t> m_latencies;
};

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: e2e_host <library> <pushes> [paced]\n");
        return 2;
    }
    KCoreApplication app(argc, argv);
    CountingHost host;
    host.expected = std::atoll(argv[2]);
    host.paced = argc > 3;

    QLibrary library(QString::fromLocal8Bit(argv[1]));
    auto instance = reinterpret_cast<CloudNotifyManagerInstanceFunction>(
        library.resolve("CloudNotifyManagerInstance"));
    // resolve() loads the library on demand, so null covers a file that can't be loaded as well as
    // a missing export.
    if (!instance) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    ICloudNotifyManager* manager = instance();
    // Both signals are connected before login(), so a status change or push that follows it at
    // once is not missed.
    manager->connectSignal(SIGNAL(sigStatusChanged(int)), &host, SLOT(onStatus(int)),
                           Qt::AutoConnection);
    IBusinessNotify* notify = manager->createBusinessNotify(e2e::kBusinessType);
    notify->connectSignal(SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)), &host,
                          SLOT(onPush(cloud_notify::protocol::MessageItem)), Qt::AutoConnection);

    cloud_notify::LoginInfo info;
    info.sid = QStringLiteral("bench-session");
    info.deviceId = QStringLiteral("bench-device");
    info.userId = QStringLiteral("4712");
    const QByteArray userType = qgetenv("E2E_USER_TYPE");
    info.userType = userType.isEmpty() ? QStringLiteral("1") : QString::fromLatin1(userType);
    manager->login(info);
    const int result = app.exec();
    manager->logout();
    return result;
}

#include "countinghost.moc"
