// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tests' UDP push server: the reference server's UDP side
// (refserver::KUdpPushServer) on 127.0.0.1 (port chosen by the system) in one
// frame format, passive by default (it answers nothing; the test writes the
// answers), recording the link packets it reads in arrival order.

#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/frameformat.h"
#include "tools/refserver/kudppushserver.h"
#include "tools/refserver/udpserverlink.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QtGlobal>

namespace cloud_notify::test {

// One link packet a client sent.
struct ReceivedLink
{
    int session = 0; // 0 for the first init of an endpoint (announced before the session)
    quint64 msgId = 0;
    quint64 sessionId = 0; // of the header
    qint64 type = 0;
    QByteArray sid;
    QByteArray deviceID;
};

class FakeUdpServer : public QObject
{
    Q_OBJECT
public:
    explicit FakeUdpServer(protocol::FrameFormat format, bool passive = true,
                           QObject* parent = nullptr);
    ~FakeUdpServer() override;

    refserver::KUdpPushServer& server() { return m_server; }
    bool listen() { return m_server.listen(); }
    quint16 port() const { return m_server.port(); }

    // A host handler whose connectors are these ports on 127.0.0.1, in order,
    // valid for an hour.
    static KUdpConnectionHostHandler hosts(const QList<quint16>& ports);

    // Link packets received, in arrival order, and those of one type.
    const QList<ReceivedLink>& links() const { return m_links; }
    QList<ReceivedLink> linksOfType(qint64 type) const;
    void clearLinks() { m_links.clear(); }

    // Answers the latest init request of the latest session with these
    // parameters (its session id in the header). False without one.
    bool answerInit(const refserver::UdpSessionParams& params = {});
    // Answers the latest up detection of the latest session.
    bool answerUpDetect(const refserver::UdpSessionParams& params = {});

signals:
    void linkReceived(const cloud_notify::test::ReceivedLink& link);

private:
    refserver::KUdpPushServer m_server;
    QList<ReceivedLink> m_links;
};

} // namespace cloud_notify::test
