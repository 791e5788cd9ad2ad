// SPDX-License-Identifier: Apache-2.0
#pragma once

// "cloudnotify-cli demo --udp": the UDP story of the push library against the
// reference server, in one process and in a private settings directory.
//
// The host logs in with a user type that may use the UDP channel; the login
// service hands out the UDP push server; the library opens a session (init
// request, session id, online detection) and authenticates on it; pushes of
// two business types arrive, and with a fifth of the acknowledgements lost the
// server resends until each one is acknowledged; an upstream request is
// answered under its id; the server checks the client with a down detection,
// then closes the session, and the library starts a new one and
// authenticates again; logout sends the close request. The server's session
// parameters are short (a restart after 1 s) so that the story takes seconds.
// Every checked step is PASS or FAIL; run() returns nonzero on any FAIL.

#include "tools/cli/kdemobase.h"

#include <QString>

class QTextStream;

namespace cloud_notify::cli {

class KUdpDemo : public KDemoBase
{
    Q_OBJECT
public:
    // The settings must already live in a private directory, with channel
    // security not yet read by anyone.
    KUdpDemo(const DemoOptions& options, QTextStream& out, QObject* parent = nullptr);

    // 0 when every step passed, 1 on any failure, 130 when interrupted.
    int run();

    // Pushes made while a fifth of the acknowledgements are lost.
    static constexpr int kLossyPushes = 10;
    static constexpr int kAckLossPercent = 20;

private:
    QString _pushText(quint32 type, const protocol::MessageItem& item) const override;
    void _watchServer();

    bool _startServer();
    bool _loadLibrary();
    void _loginAndSession();
    void _pushTwoTypes();
    void _lossyAcknowledgements();
    void _upstreamRequest();
    void _serverClosesSession();
    void _logout();

    int m_sessionsStarted = 0;
    int m_upDetections = 0;
    int m_resends = 0;
    int m_closeRequests = 0;
    bool m_quietPushes = false; // the lossy pushes are summed up, not told one by one
};

} // namespace cloud_notify::cli
