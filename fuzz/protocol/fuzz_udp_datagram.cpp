// SPDX-License-Identifier: Apache-2.0
// One received datagram through parse, the acceptance checks and, for link
// packets, the ServerLinkDown reader. The first input byte picks the
// connection's session id (none, the datagram's own, or another one); the
// rest is the datagram.

#include "protocol/kudplinkpacket.h"
#include "protocol/kudpmessage.h"

#include "fuzzharness.h"

using cloud_notify::KUdpMessage;
using cloud_notify::fuzz::check;
using cloud_notify::protocol::UdpDatagramKind;

namespace {

void run(cloud_notify::protocol::FrameFormat format, int mode, const QByteArray& datagram)
{
    KUdpMessage message(format);
    const bool parsed = message.parse(datagram);
    check(parsed == message.isValid());
    if (parsed) {
        check(int(message.headerLength()) + int(message.bodyLength()) == datagram.size());
        check(message.body().size() == int(message.bodyLength()));
        // The standard layout writes back byte for byte.
        if (message.headerLength() == KUdpMessage::headerLength(format)) {
            check(message.serialize() == datagram);
        }
    }

    quint64 session = 0;
    if (mode == 1) {
        session = message.sessionId();
    } else if (mode == 2) {
        session = message.sessionId() + 1;
    }
    const UdpDatagramKind kind = cloud_notify::protocol::checkUdpDatagram(message, session);
    check(parsed || kind == UdpDatagramKind::Rejected);
    if (kind == UdpDatagramKind::Link || kind == UdpDatagramKind::OtherLinkRange) {
        cloud_notify::protocol::UdpServerLink link;
        const auto result = cloud_notify::protocol::readServerLinkDown(message, link);
        if (result == cloud_notify::protocol::UdpLinkReadResult::Ok) {
            check(link.version == cloud_notify::protocol::udpBodyVersion().toUtf8());
            // The answer to a detection goes out with the next message id.
            const QByteArray answer = cloud_notify::protocol::buildUdpLinkPacket(
                format, message.sessionId(), QString::fromUtf8(link.sid),
                QString::fromUtf8(link.deviceID),
                cloud_notify::protocol::udpLinkResponseMsgId(message.msgId()), link.type,
                link.data);
            KUdpMessage reply(format);
            check(reply.parse(answer));
            check(reply.msgId() == message.msgId() + 1);
            check(cloud_notify::protocol::checkUdpDatagram(reply, message.sessionId()) ==
                  UdpDatagramKind::Link);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpOnce();
    if (size < 1) {
        return 0;
    }
    const int mode = data[0] % 3;
    const QByteArray datagram = cloud_notify::fuzz::inputBytes(data + 1, size - 1);
    for (const auto format : cloud_notify::fuzz::kFormats) {
        run(format, mode, datagram);
    }
    return 0;
}
