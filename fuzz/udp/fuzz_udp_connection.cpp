// SPDX-License-Identifier: Apache-2.0
// A KUdpConnection fed with datagrams from its current host, in a session
// start (state 6) or in a session (state 7), with calls of its own between
// them. Nothing runs on the event loop but posted events: timers never fire
// for real, their slots are called by the input.
//
// Input: a flags byte (bit 0 the secure format, bit 1 answer the first init
// request with the session id and parameters that follow, bit 2 encryption
// on), then operations until the input ends, each an opcode byte and its
// fields (little-endian; missing bytes read as 0):
//   0 link packet    type selector, id selector, session selector, version
//                    byte, five i64 parameters, sender byte
//   1 business       type u32, id selector, session selector, body length
//                    byte and body, sender byte
//   2 raw datagram   length u16 (up to 2048) and bytes, sender byte
//   3 send           type u32, id byte, body length byte and body, ack byte
//   4 timer          which byte (keep-alive, init, restart, business packet,
//                    online detection, server silence with an i64 seconds)
//   5 encryption     on/off byte
//   6 start now
//   7 close or connect (byte)
//
// After every operation the connection's rules hold: a known state, a session
// id in a session, at most the cache limit pending, every armed interval from
// 1 ms to INT_MAX, and every datagram written is one of its format.

#include "fuzz/isolatedhost.h"
#include "tests/shared/kudpconnectiontestaccess.h"

#include "crypto/kcloudchannelencrypt.h"
#include "discovery/connectionhost.h"
#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/kudpmessage.h"
#include "protocol/messagetypes.h"
#include "protocol/thriftserialization.h"
#include "protocol/udplink_types.h"
#include "report/kudpinfocollector.h"
#include "udp/kudpconnection.h"
#include "udp/kudpuponlinedetecthandler.h"

#include <QDateTime>
#include <QHostAddress>
#include <QSet>
#include <QUdpSocket>

#include <cstring>
#include <limits>
#include <memory>

using cloud_notify::KUdpConnection;
using cloud_notify::KUdpMessage;
using cloud_notify::fuzz::check;
using Access = cloud_notify::KUdpConnectionTestAccess;
namespace protocol = cloud_notify::protocol;
namespace udplink = cloudnotify::apps::notifyapp::msg::protocol::udplink;

namespace {

constexpr int kMaxRawDatagram = 2048;

// Reads fields off the input; past its end every field is 0.
class Reader
{
public:
    explicit Reader(const QByteArray& bytes) : m_bytes(bytes) {}
    bool atEnd() const { return m_pos >= m_bytes.size(); }
    quint8 byte() { return m_pos < m_bytes.size() ? quint8(m_bytes.at(m_pos++)) : 0; }
    template <typename T> T number()
    {
        using U = std::make_unsigned_t<T>;
        U value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            value |= U(byte()) << (8 * i);
        }
        return T(value);
    }
    QByteArray bytes(int count)
    {
        const int n = std::max(0, std::min(count, int(m_bytes.size() - m_pos)));
        const QByteArray out = m_bytes.mid(m_pos, n);
        m_pos += n;
        return out;
    }

private:
    QByteArray m_bytes;
    int m_pos = 0;
};

// Where the connection writes: a socket nobody answers from, drained and
// checked after every operation.
QUdpSocket& sink()
{
    static QUdpSocket* const socket = [] {
        auto* s = new QUdpSocket;
        check(s->bind(QHostAddress(QHostAddress::LocalHost), 0), "sink not bound");
        return s;
    }();
    return *socket;
}

cloud_notify::KUdpConnectionHostHandler hosts()
{
    cloud_notify::ConnectionHost host;
    cloud_notify::HostItem item;
    item.ip = QStringLiteral("127.0.0.1");
    item.port = sink().localPort();
    host.connectors.append(item);
    host.token = QStringLiteral("token");
    host.expireTime = quint32(QDateTime::currentSecsSinceEpoch() + 3600);
    cloud_notify::KUdpConnectionHostHandler handler;
    handler.setHost(host);
    return handler;
}

QByteArray serverLink(protocol::FrameFormat format, quint64 sessionId, quint64 msgId, qint64 type,
                      bool badVersion, Reader& in)
{
    udplink::ServerLinkDown link;
    link.version =
        badVersion ? std::string("v0.0.1_9") : protocol::utf8StdString(protocol::udpBodyVersion());
    link.type = type;
    link.clientHeartbeatInterval = in.number<qint64>();
    link.clientDetectDistance = in.number<qint64>();
    link.clientDetectTryNum = in.number<qint64>();
    link.restartStrategy = in.number<qint64>();
    link.restartFactor = in.number<qint64>();
    KUdpMessage message(format, protocol::MSGTYPE_UDP_LINK, msgId, sessionId);
    message.setBody(protocol::serializeThriftStruct(link));
    return message.serialize();
}

quint64 sessionFor(const KUdpConnection& connection, Reader& in)
{
    switch (in.byte() % 4) {
    case 0:
        return connection.sessionId();
    case 1:
        return 0;
    case 2:
        return connection.sessionId() + 1;
    default:
        return in.number<quint64>();
    }
}

void deliver(KUdpConnection& connection, const QByteArray& datagram, Reader& in)
{
    const quint8 sender = in.byte();
    quint16 port = sink().localPort();
    QHostAddress address = QHostAddress::LocalHost;
    if (sender % 8 == 1) {
        port = quint16(port + 1);
    } else if (sender % 8 == 2) {
        address = QHostAddress(QStringLiteral("127.0.0.2"));
    } else if (sender % 8 == 3) {
        address = QHostAddress(QStringLiteral("::ffff:127.0.0.1"));
    }
    Access::dispatch(connection, datagram, address, port);
}

// The local ports of this input's sockets (a close and a new start make a
// new one): what the sink reads from other senders is not the connection's.
QSet<quint16>& inputPorts()
{
    static QSet<quint16> ports;
    return ports;
}

void checkWritten(protocol::FrameFormat format);

void checkRules(KUdpConnection& connection)
{
    const KUdpConnection::ConnectionState state = connection.connectionState();
    check(state == KUdpConnection::Closed || state == KUdpConnection::SocketBound ||
              state == KUdpConnection::NoValidHost || state == KUdpConnection::ConnectRequested ||
              state == KUdpConnection::SessionConnecting ||
              state == KUdpConnection::SessionConnected || state == KUdpConnection::SessionLost,
          "unknown state");
    check(connection.isConnected() == (state == KUdpConnection::SessionConnected),
          "connected out of state");
    check(state != KUdpConnection::SessionConnected || connection.sessionId() != 0,
          "session without a session id");
    check(connection.pendingBizPkgCount() <= 6, "pending packets beyond the cache limit");
    check(connection.clientHeartbeatInterval() >= 1 &&
              connection.clientHeartbeatInterval() <= std::numeric_limits<int>::max(),
          "heartbeat interval out of range");
    check(connection.restartFactor() >= 1 &&
              connection.restartFactor() <= std::numeric_limits<int>::max(),
          "restart factor out of range");
    for (QTimer* timer : {Access::keepAliveTimer(connection), Access::initSessionTimer(connection),
                          Access::sessionFailTimer(connection)}) {
        check(!timer->isActive() || timer->interval() >= 1, "armed interval below 1 ms");
    }
    // (A forced start leaves the session's keep-alive armed; it ticks idle.)
    check(!Access::keepAliveTimer(connection)->isActive() ||
              state == KUdpConnection::SessionConnected ||
              state == KUdpConnection::SessionConnecting,
          "keep-alive outside a session");
    if (connection.localPort() != 0) {
        inputPorts().insert(connection.localPort());
    }
    checkWritten(connection.frameFormat());
}

// Everything written is a datagram of the connection's format.
void checkWritten(protocol::FrameFormat format)
{
    QUdpSocket& out = sink();
    while (out.hasPendingDatagrams()) {
        QByteArray datagram(int(std::max<qint64>(out.pendingDatagramSize(), 0)), '\0');
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 read =
            out.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (read < 0 || !inputPorts().contains(senderPort)) {
            continue;
        }
        datagram.resize(int(read));
        KUdpMessage message(format);
        check(message.parse(datagram), "written datagram does not parse");
        check(protocol::checkUdpDatagram(message, 0) != protocol::UdpDatagramKind::Rejected,
              "written datagram rejected");
    }
}

void run(const QByteArray& input)
{
    const quint64 firstId = protocol::nextMsgId();
    inputPorts().clear();
    checkWritten(protocol::FrameFormat::Plain); // nothing of this input yet: drains
    Reader in(input);
    const quint8 flags = in.byte();
    const protocol::FrameFormat format = protocol::frameFormatFor(flags & 1);
    auto connection = std::make_unique<KUdpConnection>(format);
    connection->setConnectionInfo(QStringLiteral("user"), QStringLiteral("sid"), hosts());
    connection->setEncryptEnabled(flags & 4);
    connection->connectToServer();
    check(connection->connectionState() == KUdpConnection::SessionConnecting, "no session start");
    checkRules(*connection);
    if (flags & 2) {
        const quint64 sessionId = std::max<quint64>(1, in.number<quint64>());
        const QByteArray answer =
            serverLink(format, sessionId, 1, protocol::LinkInitSessionRsp, false, in);
        Access::dispatch(*connection, answer, QHostAddress::LocalHost, sink().localPort());
        check(connection->connectionState() == KUdpConnection::SessionConnected,
              "init response did not start the session");
        check(connection->sessionId() == sessionId, "session id not taken");
        checkRules(*connection);
    }

    static const qint64 linkTypes[] = {2, 5, 33, 37, 38, 40, 1, 3, 4, 8, 34, 0};
    while (!in.atEnd()) {
        KUdpConnection& c = *connection;
        switch (in.byte() % 8) {
        case 0: {
            const quint8 typeSelector = in.byte();
            const qint64 type =
                typeSelector < 128 ? linkTypes[typeSelector % 12] : in.number<qint64>();
            quint64 msgId = 0;
            const quint8 idSelector = in.byte();
            if (idSelector % 3 == 1) {
                msgId = Access::onlineDetect(c)->detectMsgId();
            } else if (idSelector % 3 == 2) {
                msgId = Access::onlineDetect(c)->lastDetectMsgId();
            } else {
                msgId = in.number<quint64>();
            }
            const quint64 sessionId = sessionFor(c, in);
            const bool badVersion = in.byte() & 1;
            deliver(c, serverLink(format, sessionId, msgId, type, badVersion, in), in);
            break;
        }
        case 1: {
            const quint32 type = in.number<quint32>();
            const quint8 idSelector = in.byte();
            const quint64 msgId =
                idSelector < 128 ? quint64(idSelector % 16) : in.number<quint64>();
            const quint64 sessionId = sessionFor(c, in);
            KUdpMessage message(format, type, msgId, sessionId);
            message.setBody(in.bytes(in.byte()));
            deliver(c, message.serialize(), in);
            break;
        }
        case 2: {
            const QByteArray raw = in.bytes(in.number<quint16>() % (kMaxRawDatagram + 1));
            deliver(c, raw, in);
            break;
        }
        case 3: {
            const quint32 type = in.number<quint32>();
            const quint64 msgId = in.byte() % 16;
            const QByteArray body = in.bytes(in.byte());
            const cloud_notify::protocol::SendError error =
                c.sendBizData(type, msgId, body, in.byte() & 1);
            check(error == cloud_notify::protocol::SendError::None ||
                      !cloud_notify::protocol::reportText(error).isEmpty(),
                  "failed send without a reason");
            break;
        }
        case 4:
            switch (in.byte() % 6) {
            case 0:
                Access::onKeepAliveTimeout(c);
                break;
            case 1:
                Access::onInitSessionTimeout(c);
                break;
            case 2:
                Access::onSessionFailTimeout(c);
                break;
            case 3:
                for (quint64 id = 0; id < 16; ++id) {
                    if (Access::bizPkgTimer(c, id)) {
                        Access::fireBizPkgTimer(c, id);
                        break;
                    }
                }
                break;
            case 4:
                Access::onlineDetect(c)->onTimeOut();
                break;
            default:
                Access::setServerSilence(c, in.number<quint32>());
                break;
            }
            break;
        case 5:
            c.setEncryptEnabled(in.byte() & 1);
            break;
        case 6:
            c.startSessionRightNow();
            break;
        default:
            if (in.byte() & 1) {
                c.close();
            } else {
                c.connectToServer();
            }
            break;
        }
        checkRules(c);
    }
    // The close request of the destructor.
    connection.reset();
    checkWritten(format);
    // The statistics collector drops the timing records of unanswered
    // requests on a timer that never fires here: drop this input's records.
    const quint64 lastId = protocol::nextMsgId();
    for (quint64 id = firstId; id <= lastId; ++id) {
        cloud_notify::KUdpInfoCollector::instance()->removeTiming(qint64(id));
    }
    cloud_notify::fuzz::runPostedEvents();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpHost();
    static const bool cipher = [] {
        // An AES key for the encrypted inputs: most bodies fail to decrypt.
        return cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().init(1, QByteArray(16, 'k'),
                                                                             QByteArray(16, 'v')) ==
               cloud_notify::KEncrypt::CipherError::None;
    }();
    check(cipher, "cipher not set up");
    run(cloud_notify::fuzz::inputBytes(data, size));
    return 0;
}
