#pragma once

// The payload structs from the server's side: it writes EventPayload bodies
// and reads Auth bodies (the client library only does the reverse).

#include "protocol/messageitem.h"
#include "protocol/payloadcodec.h"

#include <QByteArray>

namespace cloud_notify::refserver {

// The Thrift compact encoding of an EventPayload with this header and data.
QByteArray eventPayloadBytes(const protocol::MessageItem& item);
// Reads an Auth (or UdpAuth: the same bytes) body; false when it is not one.
bool parseAuthBody(const QByteArray& body, protocol::AuthFields& fields);

} // namespace cloud_notify::refserver
