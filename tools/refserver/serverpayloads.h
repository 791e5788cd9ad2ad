#pragma once

// The payload structs from the server's side: it writes EventPayload bodies
// and reads Auth bodies. The codec itself is the library's
// (protocol/payloadcodec.h); these are the names the server's callers know.

#include "protocol/messageitem.h"
#include "protocol/payloadcodec.h"

#include <QByteArray>

namespace cloud_notify::refserver {

// The Thrift compact encoding of an EventPayload with this header and data.
inline QByteArray eventPayloadBytes(const protocol::MessageItem& item)
{
    return protocol::serializeEventPayload(item);
}

// Reads an Auth (or UdpAuth: the same bytes) body; false when it is not one.
inline bool parseAuthBody(const QByteArray& body, protocol::AuthFields& fields)
{
    return protocol::parseAuth(body, fields);
}

} // namespace cloud_notify::refserver
