// SPDX-License-Identifier: Apache-2.0
// What the channel base does the same way for both transports, through the
// real TCP and UDP channels authenticated against the reference server on
// loopback: dropping the transport's connection, and the status lines.

#include "checked.h"
#include "kcloudnotifytestaccess.h"
#include "kudpnotifytestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"
#include "udpchannelrig.h"

#include "manager/channelsettingsreader.h"
#include "protocol/channelkind.h"
#include "tcp/kcloudnotify.h"
#include "tcp/kconnection.h"
#include "udp/kudpconnection.h"
#include "udp/kudpnotify.h"

#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

using cloud_notify::KCloudNotify;
using cloud_notify::KCloudNotifyBase;
using cloud_notify::KCloudNotifyTestAccess;
using cloud_notify::KConnection;
using cloud_notify::KUdpConnection;
using cloud_notify::KUdpNotify;
using cloud_notify::KUdpNotifyTestAccess;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::LogCapture;
using cloud_notify::test::UdpChannelRig;

namespace {

constexpr int kWait = UdpChannelRig::kWait;

// One transport's channel, and what the test asks of its connection.
struct Transport
{
    KCloudNotifyBase* channel = nullptr;
    // The channel's current connection; null without one.
    std::function<QObject*()> connection;
    std::function<void()> dropConnection;
    // Whether the connection `object` is closed.
    std::function<bool(QObject* object)> closed;
    // Makes the connection `object` report a failed attempt, as its socket
    // would.
    std::function<void(QObject* object)> reportFailure;
};

} // namespace

class TestKCloudNotifyBaseTransports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { CHECKED(m_rig.start()); }
    void init() { m_rig.reset(false); }
    void cleanup()
    {
        m_tcp.reset();
        m_rig.finish();
    }

    void signalsDeclaredOnce_data() { addTransportRows(); }
    void signalsDeclaredOnce();
    void dropConnection_data() { addTransportRows(); }
    void dropConnection();
    void statusLinesNameTheTransport_data() { addTransportRows(); }
    void statusLinesNameTheTransport();

private:
    static void addTransportRows()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("tcp") << QStringLiteral("tcp");
        QTest::newRow("udp") << QStringLiteral("udp");
    }

    // Creates the channel of `name` and authenticates it.
    Transport authenticated(const QString& name)
    {
        Transport transport;
        if (name == QLatin1String("tcp")) {
            // What the manager would hand it, from the stores the rig wrote.
            cloud_notify::ChannelSettings settings = cloud_notify::readChannelSettings();
            settings.frameFormat = m_rig.format();
            m_tcp = std::make_unique<KCloudNotify>(settings);
            KCloudNotify* channel = m_tcp.get();
            transport.channel = channel;
            transport.connection = [channel] {
                return KCloudNotifyTestAccess::connection(*channel);
            };
            transport.dropConnection = [channel] {
                KCloudNotifyTestAccess::dropConnection(*channel);
            };
            transport.closed = [](QObject* object) {
                auto* connection = qobject_cast<KConnection*>(object);
                return connection && !connection->isConnected() &&
                       connection->socketState() == int(QAbstractSocket::UnconnectedState);
            };
            transport.reportFailure = [](QObject* object) {
                emit qobject_cast<KConnection*>(object)->sigConnectResult(false, 1);
            };
            channel->init(UdpChannelRig::loginInfo());
        } else {
            KUdpNotify* channel = m_rig.createChannel();
            transport.channel = channel;
            transport.connection = [channel] { return KUdpNotifyTestAccess::connection(*channel); };
            transport.dropConnection = [channel] {
                KUdpNotifyTestAccess::dropConnection(*channel);
            };
            transport.closed = [](QObject* object) {
                auto* connection = qobject_cast<KUdpConnection*>(object);
                return connection && connection->connectionState() == KUdpConnection::Closed;
            };
            transport.reportFailure = [](QObject* object) {
                emit qobject_cast<KUdpConnection*>(object)->sigConnectResult(
                    KUdpConnection::SessionLost, false, 1);
            };
            m_rig.authenticate();
        }
        return transport;
    }

    UdpChannelRig m_rig;
    std::unique_ptr<KCloudNotify> m_tcp;
};

void TestKCloudNotifyBaseTransports::signalsDeclaredOnce()
{
    // A transport that declared a signal again would hide the base's: the
    // manager, connected to the base's, would never hear its emissions.
    QFETCH(QString, transport);
    const QMetaObject& meta = transport == QLatin1String("tcp") ? KCloudNotify::staticMetaObject
                                                                : KUdpNotify::staticMetaObject;
    const QMetaObject& base = KCloudNotifyBase::staticMetaObject;
    const char* const signatures[] = {
        "sigMessageReceived(quint64,quint32,cloud_notify::protocol::MessageItem)",
        "sigError(cloud_notify::protocol::ErrorInfo)",
        "sigConnectError(int)",
        "sigStatusChanged(cloud_notify::protocol::ChannelStatus)",
        "sigReportDcData(QString,QMap<QString,QString>)",
    };
    for (const char* signature : signatures) {
        const int index = meta.indexOfSignal(signature);
        QVERIFY2(index >= 0, signature);
        QCOMPARE(index, base.indexOfSignal(signature));
    }
    for (int i = base.methodCount(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == QMetaMethod::Signal) {
            QVERIFY2(method.enclosingMetaObject() != &meta, method.methodSignature().constData());
        }
    }
}

void TestKCloudNotifyBaseTransports::dropConnection()
{
    QFETCH(QString, transport);
    const Transport t = authenticated(transport);
    QTRY_COMPARE_WITH_TIMEOUT(t.channel->connectionStatus(),
                              cloud_notify::protocol::StatusAuthenticated, kWait);
    const QPointer<QObject> connection = t.connection();
    QVERIFY(connection);
    QVERIFY(!t.closed(connection));
    QSignalSpy statuses(t.channel, &KCloudNotifyBase::sigStatusChanged);
    QSignalSpy connectErrors(t.channel, &KCloudNotifyBase::sigConnectError);

    t.dropConnection();
    // Forgotten and closed at once, deleted only once the event loop turns:
    // the channel may drop it from inside one of its signals.
    QVERIFY(!t.connection());
    QVERIFY(connection);
    QVERIFY(t.closed(connection));
    // The channel no longer hears from it.
    t.reportFailure(connection);
    QCOMPARE(connectErrors.count(), 0);
    QCOMPARE(statuses.count(), 0);
    // Dropping is all it does: the status is the channel's to change.
    QCOMPARE(t.channel->connectionStatus(), cloud_notify::protocol::StatusAuthenticated);
    QTRY_VERIFY_WITH_TIMEOUT(!connection, kWait);

    // Without a connection there is nothing to drop.
    t.dropConnection();
    QVERIFY(!t.connection());
    QCOMPARE(statuses.count(), 0);
}

void TestKCloudNotifyBaseTransports::statusLinesNameTheTransport()
{
    // The base writes every status line under the transport's class name.
    QFETCH(QString, transport);
    LogCapture log;
    const Transport t = authenticated(transport);
    QTRY_COMPARE_WITH_TIMEOUT(t.channel->connectionStatus(),
                              cloud_notify::protocol::StatusAuthenticated, kWait);
    const QString function =
        QLatin1String(t.channel->metaObject()->className()) + QStringLiteral("::_setStatus #");
    QStringList lines;
    const QStringList messages = log.messages();
    for (const QString& message : messages) {
        if (message.contains(QStringLiteral("::_setStatus #"))) {
            QVERIFY2(message.contains(function), qPrintable(message));
            lines.append(message.mid(message.indexOf(QLatin1Char('[')) + 1));
        }
    }
    QVERIFY2(lines.contains(QStringLiteral("status=5, m_connectionStatus=4]")),
             qPrintable(lines.join(QLatin1Char('\n'))));
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKCloudNotifyBaseTransports, {debugLogLevel()})
#include "tst_kcloudnotifybasetransports.moc"
