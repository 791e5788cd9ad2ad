// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kpushserver.h"

#include "common/log.h"
#include "tools/refserver/kpushsession.h"

#include <QTcpSocket>

namespace cloud_notify::refserver {

KPushServer::KPushServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &KPushServer::onNewConnection);
}

KPushServer::~KPushServer()
{
    // The sessions are children of this object and would otherwise be deleted by ~QObject, when
    // m_sessions no longer exists; closing here lets their closed() handlers run while the members
    // are still there.
    close();
}

// With port 0 the system picks a free port, which port() then reports.
bool KPushServer::listen(quint16 port)
{
    return m_server.listen(QHostAddress::LocalHost, port);
}

quint16 KPushServer::port() const
{
    return m_server.serverPort();
}

bool KPushServer::isListening() const
{
    return m_server.isListening();
}

void KPushServer::close()
{
    m_server.close();
    dropAll(true);
}

void KPushServer::addToken(const QString& token, bool encrypted)
{
    m_tokens.add(token, encrypted);
}

bool KPushServer::lookupToken(const QString& token, bool* encrypted) const
{
    return m_tokens.lookup(token, encrypted);
}

void KPushServer::setResponder(Responder responder)
{
    m_content.setResponder(std::move(responder));
}

protocol::MessageItem KPushServer::respond(quint32 type, const QByteArray& data) const
{
    return m_content.respond(type, data);
}

void KPushServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++m_accepted;
        if (m_faults.refuseConnections) {
            CN_INFO(QStringLiteral("connection refused"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_deadPeerLimit.apply(socket->socketDescriptor());
        const int id = m_nextSessionId++;
        auto* session = new KPushSession(id, socket, this);
        _attach(session);
        m_sessions.insert(id, session);
        CN_INFO(QStringLiteral("client connected") % QStringLiteral(", ") % CN_ITEM(id));
        emit clientConnected(id);
        if (socket->bytesAvailable() > 0) {
            QMetaObject::invokeMethod(session, "onReadyRead", Qt::QueuedConnection);
        }
    }
}

// Appends, then trims from the front: entry 10001 pushes out the first.
template <typename T> void KPushServer::_record(QList<T>& list, const T& value)
{
    list.append(value);
    if (list.size() > kMaxRecords) {
        list.removeFirst();
    }
}

void KPushServer::_attach(KPushSession* session)
{
    connect(session, &KPushSession::dataRead, this, &KPushServer::dataReceived);
    connect(session, &KPushSession::frameRead, this, &KPushServer::frameReceived);
    connect(session, &KPushSession::authenticated, this,
            [this](KPushSession* s, const AuthRecord& record) { _onAuthenticated(s, record); });
    connect(session, &KPushSession::authRefused, this,
            [this](KPushSession* s, const AuthRecord& record) {
                _record(m_auths, record);
                emit authRefused(s->id(), record.answer);
            });
    connect(session, &KPushSession::acked, this, [this](const AckRecord& record) {
        m_redelivery.acknowledged(m_clientOf.value(record.session), record.msgId);
        _record(m_acks, record);
        emit ackRecorded(record.msgId, record.pushedType);
    });
    connect(session, &KPushSession::businessData, this, [this](const BusinessRecord& record) {
        _record(m_business, record);
        emit businessDataReceived(record.msgId, record.type, record.data);
    });
    connect(session, &KPushSession::heartbeat, this, [this](int id) {
        ++m_heartbeats;
        emit heartbeatReceived(id);
    });
    connect(session, &KPushSession::pushed, this, &KPushServer::pushSent);
    connect(session, &KPushSession::protocolError, this, &KPushServer::protocolError);
    connect(session, &KPushSession::closed, this, [this](int id) {
        m_sessions.remove(id);
        m_clientOf.remove(id);
        emit clientDisconnected(id);
    });
}

void KPushServer::_onAuthenticated(KPushSession* session, const AuthRecord& record)
{
    _record(m_auths, record);
    const QPointer<KPushSession> guard(session);
    const QString client = record.fields.deviceid;
    m_clientOf.insert(session->id(), client);
    emit clientAuthenticated(session->id(), record.encrypted);
    // What the client left unacknowledged, then the messages that waited for
    // a client, then the script.
    const QList<KRedeliveryStore::Held> held = m_redelivery.heldFor(client);
    for (const KRedeliveryStore::Held& push : held) {
        if (!guard || !guard->isAuthenticated()) {
            return;
        }
        CN_INFO(QStringLiteral("redelivered") % QStringLiteral(", ") % CN_ITEM(push.msgId));
        _pushTo(guard, push.msgId, push.type, push.item);
    }
    while (guard && guard->isAuthenticated() && !m_offlineQueue.isEmpty()) {
        const QueuedPush queued = m_offlineQueue.first();
        if (!_pushTo(guard, queued.msgId, queued.type, queued.item)) {
            break;
        }
        m_offlineQueue.removeFirst();
    }
    for (const ScriptedPush& scripted : qAsConst(m_script)) {
        if (!guard || !guard->isAuthenticated()) {
            break;
        }
        protocol::MessageItem item =
            scripted.data.isEmpty() ? sizedItem(scripted.size) : protocol::MessageItem();
        if (!scripted.data.isEmpty()) {
            item.data = scripted.data;
        }
        guard->push(nextMessageId(), scripted.type, item);
    }
}

quint64 KPushServer::push(quint32 type, const protocol::MessageItem& item)
{
    const quint64 msgId = nextMessageId();
    bool sent = false;
    bool anyAuthenticated = false;
    const auto sessions = m_sessions;
    for (const QPointer<KPushSession>& session : sessions) {
        if (session && session->isAuthenticated()) {
            anyAuthenticated = true;
            sent = _pushTo(session, msgId, type, item) || sent;
        }
    }
    if (sent) {
        return msgId;
    }
    if (!anyAuthenticated && m_queueWhileOffline) {
        if (m_offlineQueue.size() >= kMaxOfflineQueue) {
            m_offlineQueue.removeFirst();
        }
        m_offlineQueue.append(QueuedPush{msgId, type, item});
        CN_INFO(QStringLiteral("push queued until a client authenticates") % QStringLiteral(", ") %
                CN_ITEM(msgId) % QStringLiteral(", ") % CN_ITEM(type));
        return msgId;
    }
    return 0;
}

bool KPushServer::_pushTo(KPushSession* session, quint64 msgId, quint32 type,
                          const protocol::MessageItem& item)
{
    const int id = session->id();
    if (!session->push(msgId, type, item)) {
        return false;
    }
    const auto client = m_clientOf.constFind(id);
    if (client != m_clientOf.constEnd()) {
        m_redelivery.keep(*client, msgId, type, item);
    }
    return true;
}

bool KPushServer::drawAckLoss()
{
    const int percent = m_faults.ackLossPercent;
    if (percent <= 0) {
        return false;
    }
    const bool lost = int(m_ackLossRandom() % 100) < percent;
    m_acksLost += lost ? 1 : 0;
    return lost;
}

quint64 KPushServer::pushSized(quint32 type, int size)
{
    return push(type, sizedItem(size));
}

bool KPushServer::sendRaw(const QByteArray& bytes)
{
    bool sent = false;
    const auto sessions = m_sessions;
    for (const QPointer<KPushSession>& session : sessions) {
        if (session) {
            sent = session->sendRaw(bytes) || sent;
        }
    }
    return sent;
}

bool KPushServer::sendBadHeader(BadHeader kind)
{
    const quint64 msgId = nextMessageId();
    bool sent = false;
    const auto sessions = m_sessions;
    for (const QPointer<KPushSession>& session : sessions) {
        if (session) {
            sent = session->sendBadHeader(kind, msgId) || sent;
        }
    }
    return sent;
}

void KPushServer::dropAll(bool abortive)
{
    const auto sessions = m_sessions;
    for (const QPointer<KPushSession>& session : sessions) {
        if (session) {
            session->drop(abortive);
        }
    }
}

bool KPushServer::sendFrameTo(int session, quint32 type, quint64 msgId, const QByteArray& body)
{
    KPushSession* target = m_sessions.value(session);
    if (!target || !target->sendFrame(type, msgId, body)) {
        return false;
    }
    // The target is still valid if the write closed it, as sessions are freed with deleteLater();
    // flush() then does nothing.
    target->flush();
    return true;
}

bool KPushServer::sendRawTo(int session, const QByteArray& bytes)
{
    KPushSession* target = m_sessions.value(session);
    if (!target || !target->sendRaw(bytes)) {
        return false;
    }
    target->flush();
    return true;
}

bool KPushServer::dropSession(int session, bool abortive)
{
    KPushSession* target = m_sessions.value(session);
    if (!target) {
        return false;
    }
    target->drop(abortive);
    return true;
}

bool KPushServer::isConnected(int session) const
{
    const KPushSession* target = m_sessions.value(session);
    return target && target->isConnected();
}

int KPushServer::startFlood(qint64 count, quint32 type, int size, int perTurn)
{
    int started = 0;
    const auto sessions = m_sessions;
    for (const QPointer<KPushSession>& session : sessions) {
        started += (session && session->startFlood(count, type, size, perTurn)) ? 1 : 0;
    }
    return started;
}

void KPushServer::stopFloods()
{
    // Stopping just resets a counter in the session, so the map cannot lose entries here and needs
    // no copy.
    for (const QPointer<KPushSession>& session : qAsConst(m_sessions)) {
        if (session) {
            session->stopFlood();
        }
    }
}

int KPushServer::startGarbage()
{
    int started = 0;
    const auto sessions = m_sessions;
    for (const QPointer<KPushSession>& session : sessions) {
        started += (session && session->startGarbage()) ? 1 : 0;
    }
    return started;
}

void KPushServer::stopGarbage()
{
    for (const QPointer<KPushSession>& session : qAsConst(m_sessions)) {
        if (session) {
            session->stopGarbage();
        }
    }
}

int KPushServer::connectionCount() const
{
    int count = 0;
    for (const QPointer<KPushSession>& session : m_sessions) {
        count += (session && session->isConnected()) ? 1 : 0;
    }
    return count;
}

int KPushServer::authenticatedCount() const
{
    int count = 0;
    for (const QPointer<KPushSession>& session : m_sessions) {
        count += (session && session->isAuthenticated()) ? 1 : 0;
    }
    return count;
}

// Looks in the records alone, so the answer turns false again once clearRecords() ran or 10000
// later acknowledgements pushed the entry out.
bool KPushServer::isAcked(quint64 msgId) const
{
    for (const AckRecord& ack : m_acks) {
        if (ack.msgId == msgId) {
            return true;
        }
    }
    return false;
}

void KPushServer::clearRecords()
{
    m_auths.clear();
    m_acks.clear();
    m_business.clear();
    m_heartbeats = 0;
}

} // namespace cloud_notify::refserver
