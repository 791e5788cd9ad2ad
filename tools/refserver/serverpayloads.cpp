/*
 * Moves payloads between Qt types and the std::string fields of the generated Thrift structs,
 * writing event payloads and reading authentication bodies.
 */
#include "tools/refserver/serverpayloads.h"

#include "protocol/eventpayload_types.h"
#include "protocol/msgdata_types.h"
#include "protocol/thriftserialization.h"

namespace cloud_notify::refserver {

namespace {

std::string stdBytes(const QByteArray& bytes)
{
    // The explicit length keeps zero bytes, where a bare char pointer would end the copy at the
    // first one.
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// Invalid UTF-8 turns into replacement characters here, so this suits text fields but not raw
// bytes.
QString text(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

} // namespace

QByteArray eventPayloadBytes(const protocol::MessageItem& item)
{
    cloudnotify::proto::clouddisk::EventPayload payload;
    for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
        payload.header.emplace(stdBytes(it.key()), stdBytes(it.value()));
    }
    payload.event_data = stdBytes(item.data);
    return protocol::serializeThriftStruct(payload);
}

bool parseAuthBody(const QByteArray& body, protocol::AuthFields& fields)
{
    cloudnotify::apps::notifyapp::msg::protocol::msgdata::Auth auth;
    if (!protocol::deserializeThriftStruct(body, auth)) {
        return false;
    }
    // Filling a fresh struct and assigning it whole drops extend entries left in fields by an
    // earlier call. A failed decode has already returned, with fields untouched.
    protocol::AuthFields parsed;
    parsed.sid = text(auth.sid);
    parsed.deviceid = text(auth.deviceid);
    parsed.appid = text(auth.appid);
    parsed.clientType = text(auth.clientType);
    parsed.clientChannel = text(auth.clientChannel);
    parsed.clientVersion = text(auth.clientVersion);
    parsed.authToken = text(auth.authToken);
    for (const auto& entry : auth.extend) {
        parsed.extend.insert(text(entry.first), text(entry.second));
    }
    parsed.accountDeviceId = text(auth.accountDeviceId);
    parsed.accountDeviceName = text(auth.accountDeviceName);
    parsed.roamingDeviceId = text(auth.roamingDeviceId);
    fields = parsed;
    return true;
}

} // namespace cloud_notify::refserver
