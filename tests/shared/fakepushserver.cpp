// SPDX-License-Identifier: Apache-2.0
#include "fakepushserver.h"

#include "protocol/eventpayload_types.h"
#include "protocol/messagetypes.h"
#include "protocol/thriftserialization.h"

namespace cloud_notify::test {

using refserver::KPushServer;
using refserver::PushFaults;

// Runs a KPushServer in passive mode and turns its signals into records for the test. Raw bytes
// are kept for the latest session only, while decoded frames of all sessions go through _onFrame
// into m_frames. Sending goes the other way, to whichever session is the latest at the time of the
// call.
FakePushServer::FakePushServer(protocol::FrameFormat format, QObject* parent) : QObject(parent)
{
    m_server.setFrameFormat(format);
    PushFaults faults;
    faults.passive = true;
    m_server.setFaults(faults);
    connect(&m_server, &KPushServer::clientConnected, this, [this] {
        // Cleared before the signal is passed on, so a slot that reads received() sees nothing of
        // the previous client.
        m_received.clear();
        emit clientConnected();
    });
    connect(&m_server, &KPushServer::clientDisconnected, this,
            [this] { emit clientDisconnected(); });
    connect(&m_server, &KPushServer::dataReceived, this,
            [this](int session, const QByteArray& bytes) {
                // An older connection may still deliver bytes after a new client has connected;
                // they would mix two streams in one buffer.
                if (session == m_server.latestSession()) {
                    m_received.append(bytes);
                }
            });
    connect(&m_server, &KPushServer::frameReceived, this,
            [this](int, const protocol::Message& frame) { _onFrame(frame); });
}

FakePushServer::~FakePushServer()
{
    // The connections the server drops on the way out reach no signal of this
    // object.
    m_server.disconnect(this);
}

bool FakePushServer::listen()
{
    return m_server.listen();
}

quint16 FakePushServer::port() const
{
    return m_server.port();
}

void FakePushServer::close()
{
    m_server.close();
}

// Changes a copy of the current faults, so passive and the other settings stay as they are and
// only authentication gets an automatic answer. The bytes are read as UTF-8. m_answersAuth makes
// _onFrame count these frames from then on.
void FakePushServer::answerAuthentication(const QByteArray& answer)
{
    PushFaults faults = m_server.faults();
    faults.authAnswer = PushFaults::AuthAnswer::Fixed;
    faults.fixedAuthAnswer = QString::fromUtf8(answer);
    m_server.setFaults(faults);
    m_answersAuth = true;
}

bool FakePushServer::hasClient() const
{
    return m_server.isConnected(m_server.latestSession());
}

QList<protocol::Message> FakePushServer::framesOfType(quint32 type) const
{
    QList<protocol::Message> result;
    for (const protocol::Message& frame : m_frames) {
        if (frame.m_header.m_type == type) {
            result.append(frame);
        }
    }
    return result;
}

void FakePushServer::sendFrame(quint32 type, quint64 msgId, const QByteArray& body)
{
    m_server.sendFrameTo(m_server.latestSession(), type, msgId, body);
}

void FakePushServer::sendRaw(const QByteArray& bytes)
{
    m_server.sendRawTo(m_server.latestSession(), bytes);
}

void FakePushServer::push(quint32 type, quint64 msgId, const QByteArray& data,
                          const QMap<QByteArray, QByteArray>& header)
{
    sendFrame(type, msgId, payload(header, data));
}

void FakePushServer::closeClient()
{
    m_server.dropSession(m_server.latestSession());
}

// Builds the Thrift struct and returns its serialized bytes without a frame header; sendFrame
// supplies type and message id separately. A test can therefore also use it to compare bodies or
// to send them itself.
QByteArray FakePushServer::payload(const QMap<QByteArray, QByteArray>& header,
                                   const QByteArray& data)
{
    cloudnotify::proto::clouddisk::EventPayload event;
    for (auto it = header.constBegin(); it != header.constEnd(); ++it) {
        event.header.emplace(it.key().toStdString(), it.value().toStdString());
    }
    event.event_data = data.toStdString();
    return protocol::serializeThriftStruct(event);
}

// Authentication frames the server answers itself are only counted: they don't appear in frames()
// and emit no frameReceived, so a test waiting for that signal sees just the other traffic. The
// type to match depends on the frame format.
void FakePushServer::_onFrame(const protocol::Message& frame)
{
    if (m_answersAuth && frame.m_header.m_type == protocol::authMessageType(format())) {
        ++m_authCount;
        return;
    }
    m_frames.append(frame);
    emit frameReceived();
}

} // namespace cloud_notify::test
