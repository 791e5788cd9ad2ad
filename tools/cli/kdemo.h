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

#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"
#include "tools/cli/kclihost.h"
#include "tools/cli/kdemotranscript.h"
#include "tools/refserver/krefserver.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class QTextStream;

namespace cloud_notify::cli {

struct DemoOptions
{
    bool secure = false;
    int cipherType = 1;  // with secure: 1 AES, 2 RC4, 3 triple-DES
    QString libraryPath; // empty: the usual search
    QString settingsDir; // the private directory, for the transcript
};

class KDemo : public QObject
{
    Q_OBJECT
public:
    // The settings must already live in a private directory, with channel
    // security not yet read by anyone.
    KDemo(const DemoOptions& options, QTextStream& out, QObject* parent = nullptr);
    ~KDemo() override;

    // Runs the story on nested event loops; 0 when every step passed, 1 on
    // any failure, 130 when interrupted.
    int run();
    // Ends the story early: every step still waiting fails at once.
    void interrupt();

    static constexpr quint32 kDocumentsType = 100;
    static constexpr quint32 kMessagesType = 200;

signals:
    // Something happened that a waiting step may be looking for.
    void progress();

private:
    struct Received
    {
        quint32 type = 0;
        protocol::MessageItem item;
    };

    void _writeSettings();
    void _watchServer();
    void _watchHost();
    bool _wait(const std::function<bool()>& done, int timeoutMs);
    bool _received(quint32 type, const QByteArray& data) const;
    QString _redactedAnswer(const QByteArray& body) const;
    static QString _quote(const QByteArray& data);
    static QString _headerText(const protocol::MessageItem& item);

    bool _startServer();
    bool _loadLibrary();
    void _loginAndAuthenticate();
    void _pushTwoTypes();
    void _upstreamRequest();
    void _dropAndReconnect();
    void _logout();

    DemoOptions m_options;
    QTextStream& m_out;
    KDemoTranscript m_transcript;
    refserver::KRefServer m_server;
    KCliHost m_host;

    QList<int> m_statuses;
    QList<Received> m_messages;
    QMap<quint64, Received> m_responses;
    QList<protocol::ErrorInfo> m_errors;
    QSet<quint64> m_acked;
    int m_authentications = 0;
    bool m_interrupted = false;
};

} // namespace cloud_notify::cli
