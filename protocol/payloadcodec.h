#pragma once

// The payload structs of the channels as plain values: the authentication
// request (TCP and UDP) and the pushed EventPayload. No Thrift types here; the
// generated structs are in protocol/msgdata_types.h and
// protocol/eventpayload_types.h of the build tree.

#include "protocol/messageitem.h"

#include <QByteArray>
#include <QMap>
#include <QString>

namespace cloud_notify::protocol {

// The eleven fields of the authentication request, in wire order. Strings are
// written as UTF-8.
struct AuthFields
{
    QString sid;
    QString deviceid;
    QString appid;
    QString clientType;
    QString clientChannel;
    QString clientVersion;
    QString authToken;
    QMap<QString, QString> extend;
    QString accountDeviceId;
    QString accountDeviceName;
    QString roamingDeviceId;
};

// Body of the TCP authentication request (struct Auth).
QByteArray serializeAuth(const AuthFields& fields);
// Body of the UDP authentication request (struct UdpAuth); the same bytes as
// serializeAuth for the same fields.
QByteArray serializeUdpAuth(const AuthFields& fields);

// Reads a pushed body as an EventPayload into item (header map and
// event_data). Returns false, leaving item untouched, when the body is not a
// valid EventPayload.
bool parseEventPayload(const QByteArray& body, MessageItem& item);

} // namespace cloud_notify::protocol
