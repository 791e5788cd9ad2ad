// SPDX-License-Identifier: Apache-2.0
// The shared library as a host loads it: QLibrary, the one resolvable export,
// then a short session against the reference server through the interfaces
// only. Nothing of the library's static copy is used here; the reference
// server runs in the same process.

#include "hostreceiver.h"
#include "testmain.h"

#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"

#include <QLibrary>

using cloud_notify::LoginInfo;
using cloud_notify::protocol::MessageItem;
using cloud_notify::refserver::CipherSpec;
using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::RefServerConfig;
using cloud_notify::test::HostReceiver;

namespace {
// Upper bound in milliseconds for each wait; a wait ends as soon as its condition holds.
constexpr int kWait = 10000;
constexpr quint32 kType = 4001;
} // namespace

// Qt Test runs the slots in the order they are declared, and they build on each other:
// initTestCase starts the server and loads the library, onlyTheEntryIsExported stores the entry in
// m_instance, and hostSession calls through it. Run on its own, hostSession stops at its first
// check because m_instance is still null.
class TestSharedLibrary : public QObject
{
    Q_OBJECT

private:
    KRefServer m_server;
    QLibrary m_library;
    CloudNotifyManagerInstanceFunction m_instance = nullptr;

private slots:
    void initTestCase()
    {
        RefServerConfig config;
        config.cipher = CipherSpec();
        QString error;
        // A failed check in initTestCase makes Qt Test skip the other slots, so they can rely on a
        // running server and a loaded library.
        QVERIFY2(m_server.start(config, &error), qPrintable(error));
        m_server.trustCertificateInProcess();
        m_server.writeClientSettings(true);

        // Never unloaded: the library registers types and routines with Qt
        // for the life of the process, as a host's plug-ins do.
        m_library.setFileName(QStringLiteral(VEVAVIVODOVA_LIBRARY_PATH));
        QVERIFY2(m_library.load(), qPrintable(m_library.errorString()));
    }

    void onlyTheEntryIsExported()
    {
        m_instance = reinterpret_cast<CloudNotifyManagerInstanceFunction>(
            m_library.resolve("CloudNotifyManagerInstance"));
        QVERIFY(m_instance);
        // Itanium C++ ABI names, in which each identifier follows its length, as 12 before
        // cloud_notify. A missing symbol also resolves to null, so these strings have to follow
        // any change of name or signature to keep checking the export list.
        QVERIFY(!m_library.resolve("_ZN12cloud_notify19KCloudNotifyManagerC1Ev"));
        QVERIFY(!m_library.resolve("_ZN12cloud_notify14BusinessNotify4sendEjRK10QByteArrayb"));
        QVERIFY(!m_library.resolve("_ZN12cloud_notify8protocol9nextMsgIdEv"));
    }

    void hostSession()
    {
        QVERIFY(m_instance);
        ICloudNotifyManager* manager = m_instance();
        QVERIFY(manager);
        QCOMPARE(m_instance(), manager);
        QCOMPARE(manager->interfaceVersion(), 2);
        QCOMPARE(manager->status(), 0);
        QCOMPARE(manager->channelType(), 0);

        HostReceiver host;
        QVERIFY(host.listenTo(manager));
        IBusinessNotify* notify = manager->createBusinessNotify(kType);
        QVERIFY(notify);
        // A second request for the same type returns the same notifier, so the one
        // freeBusinessNotify below matches both calls.
        QCOMPARE(manager->createBusinessNotify(kType), notify);
        QCOMPARE(notify->businessType(), kType);
        QVERIFY(host.listenTo(notify));

        LoginInfo info;
        info.sid = QStringLiteral("so-session");
        info.deviceId = QStringLiteral("so-device");
        info.userId = QStringLiteral("42");
        info.userType = QStringLiteral("1");
        manager->login(info);
        // The wait runs the event loop, which the server in this process needs as well to answer
        // the login.
        QTRY_COMPARE_WITH_TIMEOUT(manager->status(), 5, kWait);
        QCOMPARE(manager->channelType(), 1);
        QVERIFY(host.statuses.contains(5));

        MessageItem item;
        item.header.insert(QByteArrayLiteral("event_type"), QByteArrayLiteral("file_create"));
        item.data = QByteArrayLiteral("through the shared library");
        const quint64 pushed = m_server.push()->push(kType, item);
        QTRY_COMPARE_WITH_TIMEOUT(host.messages.size(), 1, kWait);
        QCOMPARE(host.messages.first().item, item);
        // Delivery to the host and the server's reading of the acknowledgement are separate
        // events, so each has its own wait.
        QTRY_VERIFY_WITH_TIMEOUT(m_server.push()->isAcked(pushed), kWait);

        const quint64 reqId = notify->send(kType, QByteArrayLiteral("upstream"), true);
        QTRY_COMPARE_WITH_TIMEOUT(host.responses.size(), 1, kWait);
        QCOMPARE(host.responses.first().reqId, qulonglong(reqId));
        QCOMPARE(host.responses.first().item.data, QByteArrayLiteral("upstream"));
        QVERIFY(host.errors.isEmpty());

        manager->logout();
        // Compared without a wait: the status is 0 as soon as logout returns, while the channel
        // type keeps its value.
        QCOMPARE(manager->status(), 0);
        QCOMPARE(manager->channelType(), 1);
        manager->freeBusinessNotify(notify);
        // The receiver is a local object, so it is disconnected before it goes out of scope.
        QVERIFY(manager->disconnectReceiver(&host, nullptr));
        QCoreApplication::processEvents();
    }
};

CLOUDNOTIFY_TEST_MAIN(TestSharedLibrary)

#include "tst_sharedlibrary.moc"
