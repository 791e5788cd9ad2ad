// SPDX-License-Identifier: Apache-2.0
#include "protocol/payloadcodec.h"

#include "protocol/eventpayload_types.h"
#include "protocol/msgdata_types.h"
#include "protocol/thriftserialization.h"

#include <array>
#include <cstring>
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

// Reads a pushed body as the compact encoding of EventPayload straight into a
// MessageItem, with what the Thrift reader of the generated struct accepts:
// fields of other ids or types are skipped (any compact type, nested up to
// the same depth), field 1 must be a map and field 2 a binary, both must be
// present (the last occurrence counts, and a repeated map starts afresh; a
// repeated key keeps its last value), the elements of the header map are read
// as byte strings whatever types the map announces, and no string or
// container may claim more than the body's size (a container not even its
// elements' least encoded size within the transport's budget). Nothing is
// allocated but the item's own data.
class EventPayloadReader
{
public:
    explicit EventPayloadReader(const QByteArray& body)
        : m_at(reinterpret_cast<const quint8*>(body.constData())), m_end(m_at + body.size()),
          m_limit(body.size() > 0 ? body.size() : 1),
          m_budget(qint64(body.size()) + detail::kThriftReadMargin)
    {}

    bool read(MessageItem& item)
    {
        if (readRepeated(item)) {
            return true;
        }
        bool hasHeader = false;
        bool hasData = false;
        qint16 lastFieldId = 0;
        for (;;) {
            quint8 type = 0;
            qint16 fieldId = 0;
            bool boolValue = false;
            if (!fieldBegin(lastFieldId, type, fieldId, boolValue)) {
                return false;
            }
            if (type == kStop) {
                break;
            }
            if (fieldId == 1 && type == kMap) {
                item.header.clear();
                if (!header(item.header)) {
                    return false;
                }
                hasHeader = true;
            } else if (fieldId == 2 && type == kBinary) {
                if (!string(&item.data)) {
                    return false;
                }
                hasData = true;
            } else if (!skip(type, 2, true)) {
                return false;
            }
        }
        return hasHeader && hasData;
    }

private:
    // The usual push in one pass: field 1, a short header with the very
    // entries of the last payload, then field 2, the data, then the stop,
    // each in its shortest form. What reads otherwise is left to the general
    // reader from the start, which reads these bytes to the same item. The
    // budget is not counted: a map of at most kRecentEntries entries and
    // strings within the body stay within it whatever was counted before.
    bool readRepeated(MessageItem& item)
    {
        const quint8* p = m_at;
        const quint8* const end = m_end;
        if (end - p < 4 || p[0] != 0x1b) {
            return false;
        }
        Recent& r = recent();
        const qint32 count = p[1];
        if (count == 0 || count != r.count || !knownType(p[2] >> 4) || !knownType(p[2] & 0x0f)) {
            return false;
        }
        p += 3;
        for (qint32 i = 0; i < count; ++i) {
            if (!sameShortString(p, r.keys[size_t(i)]) ||
                !sameShortString(p, r.values[size_t(i)])) {
                return false;
            }
        }
        if (end - p < 3 || p[0] != 0x18) {
            return false;
        }
        ++p;
        qint32 length = p[0] & 0x7f;
        int prefix = 1;
        if ((p[0] & 0x80) != 0) {
            if ((p[1] & 0x80) != 0) {
                return false;
            }
            length |= qint32(p[1]) << 7;
            prefix = 2;
        }
        p += prefix;
        // The data, then a stop (a type of 0, whatever the id bits say).
        if (end - p <= length || (p[length] & 0x0f) != kStop) {
            return false;
        }
        item.header = r.header;
        item.data =
            length == 0 ? QByteArray() : QByteArray(reinterpret_cast<const char*>(p), int(length));
        m_at = p + length + 1;
        return true;
    }

    // A string with a one-byte length, the bytes of `recent`; moves past it.
    bool sameShortString(const quint8*& p, const QByteArray& recent) const
    {
        if (p == m_end || (*p & 0x80) != 0) {
            return false;
        }
        const qint32 size = *p;
        if (m_end - p - 1 < size || size != recent.size() ||
            (size != 0 && std::memcmp(recent.constData(), p + 1, size_t(size)) != 0)) {
            return false;
        }
        p += 1 + size;
        return true;
    }

    // Compact type codes; kBoolFalse reads as a boolean like kBoolTrue.
    enum : quint8
    {
        kStop = 0,
        kBoolTrue = 1,
        kBoolFalse = 2,
        kByte = 3,
        kI16 = 4,
        kI32 = 5,
        kI64 = 6,
        kDouble = 7,
        kBinary = 8,
        kList = 9,
        kSet = 10,
        kMap = 11,
        kStruct = 12,
    };
    // The generated reader counts as one level, each skipped value as one more.
    static constexpr int kDepthLimit = apache::thrift::TConfiguration::DEFAULT_RECURSION_DEPTH;

    static bool knownType(quint8 type) { return type <= kStruct; }
    // The least encoded size of a value of the type, as the budget counts it.
    static qint64 minSize(quint8 type)
    {
        switch (type) {
        case kStop:
        case kStruct:
            return 0;
        case kDouble:
            return 8;
        default:
            return 1;
        }
    }

    bool byte(quint8& out)
    {
        if (m_at == m_end) {
            return false;
        }
        out = *m_at++;
        return true;
    }

    // At most 10 bytes. One read while 10 bytes or more are left counts
    // against the budget, as the transport counts what it lends.
    bool varint(quint64& out, int* length = nullptr)
    {
        const bool counted = m_end - m_at >= 10;
        if (m_at != m_end && (*m_at & 0x80) == 0) {
            // Most are one byte: lengths, counts, field ids.
            out = *m_at++;
            m_counted += counted ? 1 : 0;
            if (length) {
                *length = 1;
            }
            return true;
        }
        quint64 value = 0;
        int shift = 0;
        for (int i = 0; i < 10; ++i) {
            quint8 b = 0;
            if (!byte(b)) {
                return false;
            }
            value |= quint64(b & 0x7f) << shift;
            shift += 7;
            if (!(b & 0x80)) {
                out = value;
                if (counted) {
                    m_counted += i + 1;
                }
                if (length) {
                    *length = i + 1;
                }
                return true;
            }
        }
        return false;
    }

    qint64 budgetLeft() const { return m_budget - m_counted; }

    // A 32-bit varint is the low half of a 64-bit one.
    bool varint32(qint32& out, int* length = nullptr)
    {
        quint64 value = 0;
        if (!varint(value, length)) {
            return false;
        }
        out = qint32(quint32(value));
        return true;
    }

    // A length or an element count: not negative, at most the limit.
    bool size(qint32& out, int* length = nullptr)
    {
        return varint32(out, length) && out >= 0 && out <= m_limit;
    }

    bool string(QByteArray* out)
    {
        qint32 length = 0;
        int prefix = 0;
        if (!size(length, &prefix) || m_end - m_at < length) {
            return false;
        }
        if (length != 0 && qint64(prefix) + length > budgetLeft()) {
            return false;
        }
        if (out) {
            *out = length == 0 ? QByteArray()
                               : QByteArray(reinterpret_cast<const char*>(m_at), int(length));
        }
        m_at += length;
        return true;
    }

    bool fieldBegin(qint16& lastFieldId, quint8& type, qint16& fieldId, bool& boolValue)
    {
        quint8 header = 0;
        if (!byte(header)) {
            return false;
        }
        type = header & 0x0f;
        if (type == kStop) {
            return true;
        }
        const int delta = header >> 4;
        if (delta == 0) {
            qint32 zigzag = 0;
            if (!varint32(zigzag)) {
                return false;
            }
            const quint32 n = quint32(zigzag);
            fieldId = qint16(qint32(n >> 1) ^ -qint32(n & 1));
        } else {
            fieldId = qint16(lastFieldId + delta);
        }
        if (!knownType(type)) {
            return false;
        }
        boolValue = type == kBoolTrue;
        lastFieldId = fieldId;
        return true;
    }

    bool mapBegin(qint32& count, quint8& keyType, quint8& valueType)
    {
        quint8 types = 0;
        if (!size(count) || (count != 0 && !byte(types))) {
            return false;
        }
        keyType = types >> 4;
        valueType = types & 0x0f;
        return knownType(keyType) && knownType(valueType) &&
               qint64(count) * (minSize(keyType) + minSize(valueType)) <= budgetLeft();
    }

    bool listBegin(qint32& count, quint8& elementType)
    {
        quint8 header = 0;
        if (!byte(header)) {
            return false;
        }
        count = header >> 4;
        if (count == 15 && !size(count)) {
            return false;
        }
        elementType = header & 0x0f;
        return count <= m_limit && knownType(elementType) &&
               qint64(count) * minSize(elementType) <= budgetLeft();
    }

    bool header(QMap<QByteArray, QByteArray>& out)
    {
        qint32 count = 0;
        quint8 keyType = 0;
        quint8 valueType = 0;
        // The remembered map stands for the remembered strings only while
        // nothing else has changed them: it is claimed again at the end.
        Recent& r = recent();
        const qint32 lastCount = r.count;
        r.count = -1;
        if (!mapBegin(count, keyType, valueType)) {
            return false;
        }
        if (count > kRecentEntries) {
            for (qint32 i = 0; i < count; ++i) {
                QByteArray key;
                QByteArray value;
                if (!string(&key, recentKey(r, i)) || !string(&value, recentValue(r, i))) {
                    return false;
                }
                out.insert(key, value);
            }
            return true;
        }
        // A short header whose every entry is the one the last payload had,
        // in the same order, shares the map made for that payload: the bytes
        // are only compared. Otherwise they are read again, aside first.
        if (count == lastCount && count > 0) {
            const quint8* const start = m_at;
            const qint64 counted = m_counted;
            bool same = true;
            for (qint32 i = 0; i < count && same; ++i) {
                same = sameString(*recentKey(r, i)) && sameString(*recentValue(r, i));
            }
            if (same) {
                out = r.header;
                r.count = count;
                return true;
            }
            m_at = start;
            m_counted = counted;
        }
        std::array<QByteArray, kRecentEntries> keys;
        std::array<QByteArray, kRecentEntries> values;
        bool same = count == lastCount;
        for (qint32 i = 0; i < count; ++i) {
            bool keyShared = false;
            bool valueShared = false;
            if (!string(&keys[size_t(i)], recentKey(r, i), &keyShared) ||
                !string(&values[size_t(i)], recentValue(r, i), &valueShared)) {
                return false;
            }
            same = same && keyShared && valueShared;
        }
        if (same && count > 0) {
            out = r.header;
            r.count = count;
            return true;
        }
        for (qint32 i = 0; i < count; ++i) {
            out.insert(keys[size_t(i)], values[size_t(i)]);
        }
        // Only a header whose strings are all remembered can be matched.
        bool remembered = true;
        for (qint32 i = 0; i < count; ++i) {
            remembered = remembered && keys[size_t(i)].size() <= kRecentLength &&
                         values[size_t(i)].size() <= kRecentLength;
        }
        r.count = remembered ? count : -1;
        r.header = remembered ? out : QMap<QByteArray, QByteArray>();
        return true;
    }

    // The first byte of a string read from `start`: what was read is the
    // length's varint, then the bytes.
    static const quint8* pastLength(const quint8* start)
    {
        while ((*start & 0x80) != 0) {
            ++start;
        }
        return start + 1;
    }

    // Reads past a string; true when it has the bytes of `recent`.
    bool sameString(const QByteArray& recent)
    {
        const quint8* const start = m_at;
        if (!string(nullptr)) {
            return false;
        }
        const quint8* const bytes = pastLength(start);
        const qint32 size = qint32(m_at - bytes);
        return recent.size() == size &&
               (size == 0 || std::memcmp(recent.constData(), bytes, size_t(size)) == 0);
    }

    // The header's first entries, as the last payload read on this thread
    // had them: pushes repeat their keys (and often their values), and a
    // string equal to the one remembered is shared instead of copied. The
    // map made of them stands for them while `count` is not -1.
    static constexpr int kRecentEntries = 4;
    static constexpr qint32 kRecentLength = 64;
    struct Recent
    {
        qint32 count = -1;
        QMap<QByteArray, QByteArray> header;
        std::array<QByteArray, kRecentEntries> keys;
        std::array<QByteArray, kRecentEntries> values;
    };
    // Found once per header: a thread-local of a shared library costs a
    // call, which the compiler would repeat at each use were this inlined.
    Q_NEVER_INLINE static Recent& recent()
    {
        thread_local Recent r;
        return r;
    }
    static QByteArray* recentKey(Recent& r, qint32 entry)
    {
        return entry < kRecentEntries ? &r.keys[size_t(entry)] : nullptr;
    }
    static QByteArray* recentValue(Recent& r, qint32 entry)
    {
        return entry < kRecentEntries ? &r.values[size_t(entry)] : nullptr;
    }

    // A string into `out`, shared with `recent` when the bytes are the same;
    // a short one that differs is remembered in its place.
    bool string(QByteArray* out, QByteArray* recent, bool* shared = nullptr)
    {
        const quint8* const start = m_at;
        if (!string(nullptr)) {
            return false;
        }
        const quint8* const bytes = pastLength(start);
        const qint32 size = qint32(m_at - bytes);
        if (size == 0) {
            *out = QByteArray();
            // An empty string matches only an empty remembered one.
            if (shared) {
                *shared = recent && recent->isEmpty();
            }
            if (recent) {
                *recent = QByteArray();
            }
            return true;
        }
        if (recent && recent->size() == size &&
            std::memcmp(recent->constData(), bytes, size_t(size)) == 0) {
            *out = *recent;
            if (shared) {
                *shared = true;
            }
            return true;
        }
        *out = QByteArray(reinterpret_cast<const char*>(bytes), size);
        if (recent && size <= kRecentLength) {
            *recent = *out;
        }
        return true;
    }

    // Skips one value; `inField` when it is a field's value (a boolean field
    // has its value in the field header).
    bool skip(quint8 type, int depth, bool inField)
    {
        if (depth > kDepthLimit) {
            return false;
        }
        quint8 b = 0;
        quint64 v = 0;
        switch (type) {
        case kBoolTrue:
        case kBoolFalse:
            return inField || byte(b);
        case kByte:
            return byte(b);
        case kI16:
        case kI32:
        case kI64:
            return varint(v);
        case kDouble:
            if (m_end - m_at < 8) {
                return false;
            }
            m_at += 8;
            return true;
        case kBinary:
            return string(nullptr);
        case kStruct: {
            qint16 lastFieldId = 0;
            for (;;) {
                quint8 fieldType = 0;
                qint16 fieldId = 0;
                bool boolValue = false;
                if (!fieldBegin(lastFieldId, fieldType, fieldId, boolValue)) {
                    return false;
                }
                if (fieldType == kStop) {
                    return true;
                }
                if (!skip(fieldType, depth + 1, true)) {
                    return false;
                }
            }
        }
        case kMap: {
            qint32 count = 0;
            quint8 keyType = 0;
            quint8 valueType = 0;
            if (!mapBegin(count, keyType, valueType)) {
                return false;
            }
            for (qint32 i = 0; i < count; ++i) {
                if (!skip(keyType, depth + 1, false) || !skip(valueType, depth + 1, false)) {
                    return false;
                }
            }
            return true;
        }
        case kList:
        case kSet: {
            qint32 count = 0;
            quint8 elementType = 0;
            if (!listBegin(count, elementType)) {
                return false;
            }
            for (qint32 i = 0; i < count; ++i) {
                if (!skip(elementType, depth + 1, false)) {
                    return false;
                }
            }
            return true;
        }
        default:
            return false;
        }
    }

    const quint8* m_at;
    const quint8* const m_end;
    const qint32 m_limit;
    const qint64 m_budget;
    // Bytes counted against the budget so far.
    qint64 m_counted = 0;
};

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
    MessageItem parsed;
    if (!EventPayloadReader(body).read(parsed)) {
        CN_DEBUG(QStringLiteral("deserialize fail: not an EventPayload"));
        return false;
    }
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
