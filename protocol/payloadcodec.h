// SPDX-License-Identifier: Apache-2.0
#pragma once

// The payload structs of the channels as plain values: the authentication
// request (TCP and UDP) and the pushed EventPayload, each in both directions
// (the client writes authentication requests and reads pushed bodies; a
// server does the reverse). No Thrift types here; the generated structs are in
// protocol/msgdata_types.h and protocol/eventpayload_types.h of the build
// tree.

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

// Reads an authentication request body (struct Auth) into fields, strings
// as UTF-8. Returns false, leaving fields untouched, when the body is not a
// valid Auth.
bool parseAuth(const QByteArray& body, AuthFields& fields);
// The same for struct UdpAuth; it accepts the same bytes as parseAuth.
bool parseUdpAuth(const QByteArray& body, AuthFields& fields);

// Reads a pushed body as an EventPayload into item (header map and
// event_data). Returns false, leaving item untouched, when the body is not a
// valid EventPayload.
bool parseEventPayload(const QByteArray& body, MessageItem& item);
// The body of a pushed message (struct EventPayload) with the header map and
// the event data of item; parseEventPayload reads it back to the same item.
QByteArray serializeEventPayload(const MessageItem& item);

} // namespace cloud_notify::protocol
