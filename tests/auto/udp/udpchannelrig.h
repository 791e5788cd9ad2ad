// SPDX-License-Identifier: Apache-2.0
#pragma once

// The UDP channel's test bench: two reference servers on loopback, one per
// frame format (login service, CDN documents and the UDP push server each),
// a statistics endpoint, and a KUdpNotify of the current row's format whose
// signals are spied on. The domain manager of the process points the
// channel's login service at the server of the current format.

#include "fakehttpserver.h"

#include "host/kdomainmgr.h"
#include "protocol/frameformat.h"
#include "protocol/logininfo.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"
#include "udp/kudpnotify.h"

#include <QList>
#include <QSignalSpy>
#include <QStringList>

#include <memory>

namespace cloud_notify::test {

class UdpChannelRig
{
public:
    static constexpr int kWait = 5000;

    UdpChannelRig();
    ~UdpChannelRig();

    // Registers the signal types, starts both servers and the statistics
    // endpoint and writes the client settings; once, from initTestCase().
    void start();
    // Selects the format of the next channel, resets the servers' faults,
    // records and cipher; from init().
    void reset(bool secure);
    // Destroys the channel; from cleanup().
    void finish();

    bool secure() const { return m_secure; }
    // The settings of the next channel, the defaults after reset(); its
    // frame format is the row's.
    ChannelSettings settings;
    protocol::FrameFormat format() const { return protocol::frameFormatFor(m_secure); }
    refserver::KRefServer& server() { return m_secure ? m_secureServer : m_plainServer; }
    refserver::KUdpPushServer& udp() { return *server().udp(); }
    FakeHttpServer& statistics() { return m_statistics; }

    // The channel: created, then started with init().
    KUdpNotify* createChannel();
    KUdpNotify* channel() const { return m_channel.get(); }
    void startChannel();
    // Created, started and authenticated (status 5), the wait before the
    // authentication request fired by hand.
    void authenticate();
    void destroyChannel();

    static LoginInfo loginInfo();
    // Whether the bodies of this row run encrypted (the secure format with a
    // cipher in the login answers).
    bool encrypted() const;
    // A body as the server puts it on the wire for an encrypted session, or
    // as given otherwise.
    QByteArray wireBody(const QByteArray& plain) const;

    // The statistics records with `value` at field `index`.
    QList<QStringList> records(int index, const QString& value) const;

    std::unique_ptr<QSignalSpy> status;
    std::unique_ptr<QSignalSpy> messages;
    std::unique_ptr<QSignalSpy> errors;
    std::unique_ptr<QSignalSpy> connectErrors;

private:
    class DomainMgr : public KDomainMgr
    {
    public:
        bool isIntranet() const override { return false; }
        QString getDomainUrl(const QString&) const override { return url; }
        QString url;
    };

    refserver::KRefServer m_plainServer;
    refserver::KRefServer m_secureServer;
    FakeHttpServer m_statistics;
    DomainMgr* m_domainMgr = nullptr;
    bool m_secure = false;
    std::unique_ptr<KUdpNotify> m_channel;
};

} // namespace cloud_notify::test
