// SPDX-License-Identifier: Apache-2.0
#pragma once

// Thrift structs to body bytes and back, with the compact protocol over an
// in-memory buffer. For use inside the library's .cpp files: this header pulls
// in Thrift.
//
// Reading is bounded by the body: the transport accepts no more than the
// body's bytes (plus the few the compact reader counts twice), and no string
// or container may claim more elements than the body has bytes, so a short
// hostile body cannot make the reader allocate more than a small multiple of
// its own size. Every exception stays inside the helpers.

#include "common/log.h"

#include <QByteArray>
#include <QString>

#include <thrift/TConfiguration.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <climits>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace cloud_notify::protocol {

namespace detail {
// Headroom over the body size for the transport's message-size budget: the
// compact reader counts a string's length prefix twice against it.
constexpr int kThriftReadMargin = 64;
constexpr uint32_t kThriftWriteCapacity = 1024;
} // namespace detail

// The generated structs hold strings and binaries as std::string bytes; text
// travels as UTF-8.
inline std::string stdStringOf(const QByteArray& bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

inline std::string utf8StdString(const QString& text)
{
    return stdStringOf(text.toUtf8());
}

inline QByteArray byteArrayOf(const std::string& bytes)
{
    return QByteArray(bytes.data(), int(bytes.size()));
}

inline QString textOf(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), int(utf8.size()));
}

// Writes the bare struct (no envelope, no length prefix) into out, which is
// cleared first. Writing into memory does not fail; should it run out of
// memory, out is left empty.
template <typename T> void serializeThriftStruct(const T& object, QByteArray& out)
{
    using apache::thrift::protocol::TCompactProtocolT;
    using apache::thrift::transport::TMemoryBuffer;
    out.clear();
    try {
        auto buffer = std::make_shared<TMemoryBuffer>(detail::kThriftWriteCapacity);
        TCompactProtocolT<TMemoryBuffer> protocol(buffer);
        object.write(&protocol);
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        buffer->getBuffer(&bytes, &length);
        out = QByteArray(reinterpret_cast<const char*>(bytes), int(length));
    } catch (const std::exception& e) {
        out.clear();
        CN_WARNING(QStringLiteral("serialize fail: ") % QString::fromUtf8(e.what()));
    } catch (...) {
        out.clear();
        CN_WARNING(QStringLiteral("serialize fail"));
    }
}

template <typename T> QByteArray serializeThriftStruct(const T& object)
{
    QByteArray out;
    serializeThriftStruct(object, out);
    return out;
}

// Reads a struct from the bytes of in, in place. Returns false for any
// malformed input (truncated, wrong type of a required field, missing
// required field, negative or oversized length); bytes after the struct are
// ignored.
template <typename T> bool deserializeThriftStruct(const QByteArray& in, T& object)
{
    using apache::thrift::TConfiguration;
    using apache::thrift::protocol::TCompactProtocolT;
    using apache::thrift::transport::TMemoryBuffer;
    try {
        const int size = in.size();
        const int budget =
            size > INT_MAX - detail::kThriftReadMargin ? INT_MAX : size + detail::kThriftReadMargin;
        auto config = std::make_shared<TConfiguration>(budget);
        // OBSERVE: the buffer reads the array's bytes and never writes them.
        auto buffer = std::make_shared<TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(in.constData())), uint32_t(size),
            TMemoryBuffer::OBSERVE, config);
        // A limit of 0 would mean "no limit".
        const int32_t limit = size > 0 ? size : 1;
        TCompactProtocolT<TMemoryBuffer> protocol(buffer, limit, limit);
        object.read(&protocol);
        return true;
    } catch (const apache::thrift::TException& e) {
        CN_DEBUG(QStringLiteral("deserialize fail: ") % QString::fromUtf8(e.what()));
    } catch (const std::bad_alloc&) {
        CN_DEBUG(QStringLiteral("deserialize fail: out of memory"));
    } catch (const std::exception& e) {
        CN_DEBUG(QStringLiteral("deserialize fail: ") % QString::fromUtf8(e.what()));
    } catch (...) {
        CN_DEBUG(QStringLiteral("deserialize fail"));
    }
    return false;
}

// Reads the body of a parsed datagram; false without reading when the
// message was not filled by parsing.
template <typename Message, typename T> bool deserializeUdpBody(const Message& message, T& object)
{
    return message.isValid() && deserializeThriftStruct(message.body(), object);
}

} // namespace cloud_notify::protocol
