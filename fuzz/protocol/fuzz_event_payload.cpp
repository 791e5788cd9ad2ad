// SPDX-License-Identifier: Apache-2.0
// A pushed body read as an EventPayload by the library's own reader and by the
// reader Thrift generates for the struct: both must accept or both reject,
// and what they accept must be the same header map and event data. The
// generated reader runs as the library runs every other body read
// (deserializeThriftStruct): the compact protocol with the string, container
// and message-size limits taken from the body's size. Those limits are part
// of the rule the own reader keeps, so they are not a difference to allow
// for. The own reader remembers the last header it read on the thread; every
// input is read twice, once after the previous input and once after itself,
// so that neither what it remembered nor what it just read can change a
// result. What reads successfully must also write back into a body that
// reads to the same item.

#include "protocol/eventpayload_types.h"
#include "protocol/payloadcodec.h"
#include "protocol/thriftserialization.h"

#include "fuzzharness.h"

using cloud_notify::fuzz::check;
using cloud_notify::protocol::MessageItem;

namespace {

// The generated reader's result as a MessageItem; false when it rejects the
// body (a Thrift exception, caught by deserializeThriftStruct).
bool readGenerated(const QByteArray& body, MessageItem& item)
{
    cloudnotify::proto::clouddisk::EventPayload payload;
    if (!cloud_notify::protocol::deserializeThriftStruct(body, payload)) {
        return false;
    }
    for (const auto& [key, value] : payload.header) {
        item.header.insert(cloud_notify::protocol::byteArrayOf(key),
                           cloud_notify::protocol::byteArrayOf(value));
    }
    item.data = cloud_notify::protocol::byteArrayOf(payload.event_data);
    return true;
}

// The own reader against the generated one's decision and fields.
void compare(const QByteArray& body, bool generatedAccepts, const MessageItem& generated)
{
    MessageItem item;
    const bool accepts = cloud_notify::protocol::parseEventPayload(body, item);
    check(accepts == generatedAccepts);
    if (!accepts) {
        check(item.header.isEmpty() && item.data.isEmpty());
        return;
    }
    check(item == generated);
    // Nothing read can be larger than the body it came from.
    check(item.data.size() <= body.size());
    check(item.header.size() <= body.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpOnce();
    const QByteArray body = cloud_notify::fuzz::inputBytes(data, size);
    MessageItem generated;
    const bool generatedAccepts = readGenerated(body, generated);
    compare(body, generatedAccepts, generated);
    compare(body, generatedAccepts, generated);
    if (!generatedAccepts) {
        return 0;
    }

    const QByteArray written = cloud_notify::protocol::serializeEventPayload(generated);
    MessageItem again;
    check(cloud_notify::protocol::parseEventPayload(written, again));
    check(again == generated);
    return 0;
}
