#include "protocol/payloadcodec.h"

#include "protocol/eventpayload_types.h"
#include "protocol/msgdata_types.h"
#include "protocol/thriftserialization.h"

namespace cloud_notify::protocol {

namespace {

namespace msgdata = cloudnotify::apps::notifyapp::msg::protocol::msgdata;
namespace clouddisk = cloudnotify::proto::clouddisk;

template <typename T> QByteArray serializeAuthStruct(const AuthFields& fields)
{
    T auth;
    auth.sid = utf8StdString(fields.sid);
    auth.deviceid = utf8StdString(fields.deviceid);
    auth.appid = utf8StdString(fields.appid);
    auth.clientType = utf8StdString(fields.clientType);
    auth.clientChannel = utf8StdString(fields.clientChannel);
    auth.clientVersion = utf8StdString(fields.clientVersion);
    auth.authToken = utf8StdString(fields.authToken);
    for (auto it = fields.extend.constBegin(); it != fields.extend.constEnd(); ++it) {
        auth.extend.emplace(utf8StdString(it.key()), utf8StdString(it.value()));
    }
    auth.accountDeviceId = utf8StdString(fields.accountDeviceId);
    auth.accountDeviceName = utf8StdString(fields.accountDeviceName);
    auth.roamingDeviceId = utf8StdString(fields.roamingDeviceId);
    return serializeThriftStruct(auth);
}

template <typename T> bool parseAuthStruct(const QByteArray& body, AuthFields& fields)
{
    T auth;
    if (!deserializeThriftStruct(body, auth)) {
        return false;
    }
    AuthFields parsed;
    parsed.sid = textOf(auth.sid);
    parsed.deviceid = textOf(auth.deviceid);
    parsed.appid = textOf(auth.appid);
    parsed.clientType = textOf(auth.clientType);
    parsed.clientChannel = textOf(auth.clientChannel);
    parsed.clientVersion = textOf(auth.clientVersion);
    parsed.authToken = textOf(auth.authToken);
    for (const auto& entry : auth.extend) {
        parsed.extend.insert(textOf(entry.first), textOf(entry.second));
    }
    parsed.accountDeviceId = textOf(auth.accountDeviceId);
    parsed.accountDeviceName = textOf(auth.accountDeviceName);
    parsed.roamingDeviceId = textOf(auth.roamingDeviceId);
    fields = std::move(parsed);
    return true;
}

} // namespace

QByteArray serializeAuth(const AuthFields& fields)
{
    return serializeAuthStruct<msgdata::Auth>(fields);
}

QByteArray serializeUdpAuth(const AuthFields& fields)
{
    return serializeAuthStruct<msgdata::UdpAuth>(fields);
}

bool parseAuth(const QByteArray& body, AuthFields& fields)
{
    return parseAuthStruct<msgdata::Auth>(body, fields);
}

bool parseUdpAuth(const QByteArray& body, AuthFields& fields)
{
    return parseAuthStruct<msgdata::UdpAuth>(body, fields);
}

bool parseEventPayload(const QByteArray& body, MessageItem& item)
{
    clouddisk::EventPayload payload;
    if (!deserializeThriftStruct(body, payload)) {
        return false;
    }
    MessageItem parsed;
    for (const auto& entry : payload.header) {
        parsed.header.insert(parsed.header.cend(), byteArrayOf(entry.first),
                             byteArrayOf(entry.second));
    }
    parsed.data = byteArrayOf(payload.event_data);
    item = std::move(parsed);
    return true;
}

QByteArray serializeEventPayload(const MessageItem& item)
{
    clouddisk::EventPayload payload;
    for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
        payload.header.emplace(stdStringOf(it.key()), stdStringOf(it.value()));
    }
    payload.event_data = stdStringOf(item.data);
    return serializeThriftStruct(payload);
}

} // namespace cloud_notify::protocol
