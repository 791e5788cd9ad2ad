// SPDX-License-Identifier: Apache-2.0
#include "udpchannelrig.h"

#include "kudpnotifytestaccess.h"
#include "samplelogininfo.h"
#include "statisticsrequest.h"
#include "testsettings.h"

#include "host/kcoreapplication.h"
#include "protocol/channelkind.h"
#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"
#include "tools/refserver/kloginendpoint.h"
#include "udp/kudpconnection.h"

#include <QTest>

namespace cloud_notify::test {

// Every test row runs between reset() and finish(). reset() picks one of two servers that live as
// long as the rig and puts it back to its defaults, the channel methods then build on that choice,
// and finish() tears the channel down. The shared switch is m_secure: server(), udp() and format()
// follow it. start() has to come first, because reset() writes through m_domainMgr.
UdpChannelRig::UdpChannelRig() = default;

UdpChannelRig::~UdpChannelRig()
{
    // Members are destroyed only after this body, so without the explicit reset the channel would
    // outlive the domain manager deleted below.
    m_channel.reset();
    if (KCoreApplication* app = KCoreApplication::current()) {
        // Only the rig's own manager is unhooked; one installed by other code since then stays in
        // place.
        if (app->getDomainMgr() == m_domainMgr) {
            app->setDomainMgr(nullptr);
        }
    }
    delete m_domainMgr;
}

void UdpChannelRig::start()
{
    // The types of the channel's signals the spies record.
    qRegisterMetaType<protocol::MessageItem>();
    qRegisterMetaType<protocol::ErrorInfo>();
    KUdpConnection::registerMetaTypes();
    refserver::RefServerConfig plain;
    plain.https = false;
    // The copy keeps both servers on plain HTTP, so they differ in frame format alone.
    refserver::RefServerConfig secure = plain;
    secure.frameFormat = protocol::FrameFormat::Secure;
    QString error;
    // A failed check returns from start() only and leaves m_domainMgr null, so the caller must
    // test for failure before it goes on to reset().
    QVERIFY2(m_plainServer.start(plain, &error), qPrintable(error));
    QVERIFY2(m_secureServer.start(secure, &error), qPrintable(error));
    QVERIFY(m_statistics.listen());
    m_plainServer.writeClientSettings(true, true);
    writeSetting(QStringLiteral("vevavivodova/key_/reportHost"),
                 QStringLiteral("127.0.0.1:%1/lumv6internet/v2").arg(m_statistics.port()));
    m_domainMgr = new DomainMgr;
    KCoreApplication::current()->setDomainMgr(m_domainMgr);
}

void UdpChannelRig::reset(bool secure)
{
    m_secure = secure;
    settings = ChannelSettings();
    m_domainMgr->url = server().httpBaseUrl().toString();
    // The cipher is taken from the server's configuration, so a row that changed it does not
    // affect the next. Login service and push server must get the same one.
    const refserver::CipherSpec cipher = server().config().cipher;
    server().login()->setCipher(cipher);
    server().login()->clearRequests();
    udp().setCipher(cipher);
    udp().setFaults(refserver::UdpFaults());
    udp().setSessionParams(refserver::UdpSessionParams());
    udp().clearRecords();
    m_statistics.clearRequests();
}

void UdpChannelRig::finish()
{
    destroyChannel();
    // Statistics go out asynchronously: let those of this test arrive before
    // the next one starts counting.
    waitUntilQuiet({&m_statistics}, 100);
}

KUdpNotify* UdpChannelRig::createChannel()
{
    ChannelSettings channelSettings = settings;
    channelSettings.frameFormat = format();
    // On a second call the new channel is built before the old one is destroyed.
    m_channel = std::make_unique<KUdpNotify>(channelSettings);
    // By signature, as a host connecting by signature would: the base's signal is found.
    status = std::make_unique<QSignalSpy>(
        m_channel.get(), SIGNAL(sigStatusChanged(cloud_notify::protocol::ChannelStatus)));
    // SIGNAL() matches by text, so a misspelled parameter type still compiles but leaves a spy
    // that records nothing.
    messages = std::make_unique<QSignalSpy>(
        m_channel.get(),
        SIGNAL(sigMessageReceived(quint64, quint32, cloud_notify::protocol::MessageItem)));
    errors = std::make_unique<QSignalSpy>(m_channel.get(),
                                          SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)));
    connectErrors = std::make_unique<QSignalSpy>(m_channel.get(), SIGNAL(sigConnectError(int)));
    return m_channel.get();
}

void UdpChannelRig::startChannel()
{
    // An existing channel is kept, so changes made to settings after createChannel() do not reach
    // it.
    if (!m_channel) {
        createChannel();
    }
    m_channel->init(loginInfo());
}

void UdpChannelRig::authenticate()
{
    startChannel();
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), protocol::StatusConnected, kWait);
    QTimer* wait = KUdpNotifyTestAccess::sendAuthTimer(*m_channel);
    QVERIFY(wait->isActive());
    // Stopped before the handler is called by hand, so the timer cannot fire it a second time.
    wait->stop();
    KUdpNotifyTestAccess::onSendAuthTimeout(*m_channel);
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), protocol::StatusAuthenticated, kWait);
}

void UdpChannelRig::destroyChannel()
{
    // The spies go first and are null until the next createChannel().
    status.reset();
    messages.reset();
    errors.reset();
    connectErrors.reset();
    m_channel.reset();
}

LoginInfo UdpChannelRig::loginInfo()
{
    // An account type that may use the UDP channel.
    return sampleLoginInfo(QStringLiteral("10"));
}

bool UdpChannelRig::encrypted() const
{
    return m_secure && m_secureServer.login()->cipher().isSet();
}

QByteArray UdpChannelRig::wireBody(const QByteArray& plain) const
{
    if (!encrypted() || plain.isEmpty()) {
        return plain;
    }
    QByteArray out;
    // Empty input has already returned, so an empty result here means that encryption failed.
    return m_secureServer.udp()->cipher().encrypt(plain, out) == 0 ? out : QByteArray();
}

QList<QStringList> UdpChannelRig::records(int index, const QString& value) const
{
    QList<QStringList> result;
    const QList<QStringList> all = statisticsRecords(m_statistics);
    for (const QStringList& record : all) {
        // The size test skips short records: index 3 needs at least four fields. A negative index
        // would pass it, so callers must not use one.
        if (record.size() > index && record.at(index) == value) {
            result.append(record);
        }
    }
    return result;
}

} // namespace cloud_notify::test
