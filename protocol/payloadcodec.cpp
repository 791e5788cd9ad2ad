#include "protocol/payloadcodec.h"

#include "protocol/eventpayload_types.h"
#include "protocol/msgdata_types.h"
#include "protocol/thriftserialization.h"

namespace cloud_notify::protocol {

namespace {

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

QByteArray bytesOf(const std::string& text)
{
    return QByteArray(text.data(), int(text.size()));
}

template <typename T> QByteArray serializeAuthStruct(const AuthFields& fields)
{
    T auth;
    auth.sid = utf8(fields.sid);
    auth.deviceid = utf8(fields.deviceid);
    auth.appid = utf8(fields.appid);
    auth.clientType = utf8(fields.clientType);
    auth.clientChannel = utf8(fields.clientChannel);
    auth.clientVersion = utf8(fields.clientVersion);
    auth.authToken = utf8(fields.authToken);
    for (auto it = fields.extend.constBegin(); it != fields.extend.constEnd(); ++it) {
        auth.extend.emplace(utf8(it.key()), utf8(it.value()));
    }
    auth.accountDeviceId = utf8(fields.accountDeviceId);
    auth.accountDeviceName = utf8(fields.accountDeviceName);
    auth.roamingDeviceId = utf8(fields.roamingDeviceId);
    return serializeThriftStruct(auth);
}

} // namespace

QByteArray serializeAuth(const AuthFields& fields)
{
    return serializeAuthStruct<cloudnotify::apps::notifyapp::msg::protocol::msgdata::Auth>(fields);
}

QByteArray serializeUdpAuth(const AuthFields& fields)
{
    return serializeAuthStruct<cloudnotify::apps::notifyapp::msg::protocol::msgdata::UdpAuth>(
        fields);
}

bool parseEventPayload(const QByteArray& body, MessageItem& item)
{
    cloudnotify::proto::clouddisk::EventPayload payload;
    if (!deserializeThriftStruct(body, payload)) {
        return false;
    }
    MessageItem parsed;
    for (const auto& entry : payload.header) {
        parsed.header.insert(parsed.header.cend(), bytesOf(entry.first), bytesOf(entry.second));
    }
    parsed.data = bytesOf(payload.event_data);
    item = std::move(parsed);
    return true;
}

} // namespace cloud_notify::protocol
