#include "protocol/payloadcodec.h"

#include "protocol/eventpayload_types.h"
#include "protocol/msgdata_types.h"
#include "protocol/thriftserialization.h"

#include <array>
#include <string>
#include <utility>

namespace cloud_notify::protocol {

namespace {

namespace msgdata = cloudnotify::apps::notifyapp::msg::protocol::msgdata;
namespace clouddisk = cloudnotify::proto::clouddisk;

// The text fields of AuthFields and where each one goes in the generated
// structs (Auth and UdpAuth have the same members); extend is a map and is
// copied on its own.
template <typename T>
constexpr std::array<std::pair<QString AuthFields::*, std::string T::*>, 10> authTextFields()
{
    return {{{&AuthFields::sid, &T::sid},
             {&AuthFields::deviceid, &T::deviceid},
             {&AuthFields::appid, &T::appid},
             {&AuthFields::clientType, &T::clientType},
             {&AuthFields::clientChannel, &T::clientChannel},
             {&AuthFields::clientVersion, &T::clientVersion},
             {&AuthFields::authToken, &T::authToken},
             {&AuthFields::accountDeviceId, &T::accountDeviceId},
             {&AuthFields::accountDeviceName, &T::accountDeviceName},
             {&AuthFields::roamingDeviceId, &T::roamingDeviceId}}};
}

template <typename T> QByteArray serializeAuthStruct(const AuthFields& fields)
{
    T auth;
    for (const auto& [text, thrift] : authTextFields<T>()) {
        auth.*thrift = utf8StdString(fields.*text);
    }
    for (auto it = fields.extend.constBegin(); it != fields.extend.constEnd(); ++it) {
        auth.extend.emplace(utf8StdString(it.key()), utf8StdString(it.value()));
    }
    return serializeThriftStruct(auth);
}

template <typename T> bool parseAuthStruct(const QByteArray& body, AuthFields& fields)
{
    T auth;
    if (!deserializeThriftStruct(body, auth)) {
        return false;
    }
    AuthFields parsed;
    for (const auto& [text, thrift] : authTextFields<T>()) {
        parsed.*text = textOf(auth.*thrift);
    }
    for (const auto& entry : auth.extend) {
        parsed.extend.insert(textOf(entry.first), textOf(entry.second));
    }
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
