// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the demo stories of cloudnotify-cli share: the reference server and the
// host in one process, a transcript of PASS/FAIL steps, waits on nested event
// loops that end early on an interrupt, and the host's events as the stories
// tell them.

#include "protocol/messageitem.h"
#include "tools/cli/kclihost.h"
#include "tools/cli/kdemotranscript.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/pushrecords.h"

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
    QString pcapFile;    // where the server records its traffic; empty: nowhere
};

class KDemoBase : public QObject
{
    Q_OBJECT
public:
    ~KDemoBase() override;

    // Ends the story early: every step still waiting fails at once.
    void interrupt();

    static constexpr quint32 kDocumentsType = 100;
    static constexpr quint32 kMessagesType = 200;

signals:
    // Something happened that a waiting step may be looking for.
    void progress();

protected:
    struct Received
    {
        quint32 type = 0;
        protocol::MessageItem item;
    };

    // The settings must already live in a private directory, with channel
    // security not yet read by anyone.
    KDemoBase(const DemoOptions& options, QTextStream& out, QObject* parent);

    // The transcript line of a push the host received; empty: not told.
    virtual QString _pushText(quint32 type, const protocol::MessageItem& item) const = 0;

    // "channel security on, AES" or "channel security off".
    QString _modeText() const;
    // The story's opening lines, then where its settings live.
    void _introduce(const QString& opening);
    // The summary and a closing hint; stops the server. 0 when every step
    // passed, 1 on any failure, 130 when interrupted.
    int _finish(const QString& hint);

    // Starts the reference server in the story's frame format with a cipher
    // of its type; `error` tells why it could not.
    bool _startReferenceServer(QString& error);
    // Loads the library into the host and says so; `error` tells why not.
    bool _loadHostLibrary(QString& error);
    void _watchHost();
    bool _wait(const std::function<bool()>& done, int timeoutMs);
    bool _received(quint32 type, const QByteArray& data) const;
    static QString _quote(const QByteArray& data);
    // The server's lines for upstream data it received, and its answer.
    void _sayUpstream(quint64 msgId, quint32 type, const QByteArray& data,
                      const refserver::BusinessRecord& record);

    DemoOptions m_options;
    QTextStream& m_out;
    KDemoTranscript m_transcript;
    refserver::KRefServer m_server;
    KCliHost m_host;

    QList<int> m_statuses;
    QList<Received> m_messages;
    QMap<quint64, Received> m_responses;
    QSet<quint64> m_acked;
    int m_authentications = 0;
    bool m_interrupted = false;
};

} // namespace cloud_notify::cli
