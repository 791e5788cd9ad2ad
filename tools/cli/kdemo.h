// SPDX-License-Identifier: Apache-2.0
#pragma once

// "cloudnotify-cli demo": the whole story of the push library against the
// reference server, in one process and in a private settings directory.
//
// The reference server starts on loopback; the library is loaded as a host
// loads it and pointed at the server through the settings; then the host logs
// in (login service answer, connection, authentication), receives pushes of
// two business types at their notifiers, sends an upstream request that is
// answered under its id, survives a connection the server drops (a request
// and a push queued during the outage are delivered after the reconnection)
// and logs out. Every checked step is PASS or FAIL; run() returns nonzero on
// any FAIL.

#include "tools/cli/kdemobase.h"

#include <QString>

class QTextStream;

namespace cloud_notify::cli {

class KDemo : public KDemoBase
{
    Q_OBJECT
public:
    // The settings must already live in a private directory, with channel
    // security not yet read by anyone.
    KDemo(const DemoOptions& options, QTextStream& out, QObject* parent = nullptr);

    // Runs the story on nested event loops; 0 when every step passed, 1 on
    // any failure, 130 when interrupted.
    int run();

private:
    QString _pushText(quint32 type, const protocol::MessageItem& item) const override;
    void _writeSettings();
    void _watchServer();
    QString _redactedAnswer(const QByteArray& body) const;
    static QString _headerText(const protocol::MessageItem& item);

    bool _startServer();
    bool _loadLibrary();
    void _loginAndAuthenticate();
    void _pushTwoTypes();
    void _upstreamRequest();
    void _dropAndReconnect();
    void _logout();
};

} // namespace cloud_notify::cli
