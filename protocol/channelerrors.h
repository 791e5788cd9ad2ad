// SPDX-License-Identifier: Apache-2.0
#pragma once

// Why a channel could not send a packet (SendError), and why a business packet
// of a UDP session failed (LinkError). Both stay inside the library: the
// statistics records and log lines take their texts from reportText(), the
// host's ErrorInfo the LinkError value as its code.

#include <QObject>
#include <QString>

namespace cloud_notify {
namespace protocol {
namespace errors {
Q_NAMESPACE

// Why a packet was not written.
enum class SendError
{
    None,           // written
    NullConnection, // the channel has no connection
    EncryptFailed,  // the body could not be encrypted
    Unconnected,    // no session, or one being cleared
    CacheLimit,     // the pending store is full
    SocketNull,     // no socket
    DataEmpty,      // nothing to write
    HostErr,        // no current host
    WriteFail,      // the socket took less than the whole datagram
    Abandoned,      // the writer was deleted by a receiver of an earlier failure
};
Q_ENUM_NS(SendError)

// Why a business packet of a UDP session failed. The values are the codes of
// ErrorInfo type ErrorUdpPacket and must not change.
enum class LinkError
{
    CacheLimit = 1,  // too many packets pending
    TimesLimit = 2,  // no acknowledgement after the last try
    Unconnected = 3, // not connected, or dropped when the session was cleared
    SendFailed = 4,  // writing a packet without acknowledgement failed
};
Q_ENUM_NS(LinkError)

// The text of the statistics records and log lines: "nullConnection",
// "encryptFailed", "unconnected", "cacheLimit", "socketNull", "dataEmpty",
// "hostErr", "writeFail"; empty for None and Abandoned.
QString reportText(SendError error);
// "cacheLimit", "timesLimit", "unconnected" (the texts of the records of a
// given-up packet), "sendFailed" (in no record: a failed write is recorded
// with its SendError).
QString reportText(LinkError error);

} // namespace errors

using errors::LinkError;
using errors::reportText;
using errors::SendError;

} // namespace protocol
} // namespace cloud_notify
