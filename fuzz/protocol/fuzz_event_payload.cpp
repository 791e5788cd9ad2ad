// SPDX-License-Identifier: Apache-2.0
// A pushed body read as an EventPayload. What reads successfully must write
// back into a body that reads to the same item.

#include "protocol/payloadcodec.h"

#include "fuzzharness.h"

using cloud_notify::fuzz::check;
using cloud_notify::protocol::MessageItem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpOnce();
    const QByteArray body = cloud_notify::fuzz::inputBytes(data, size);
    MessageItem item;
    if (!cloud_notify::protocol::parseEventPayload(body, item)) {
        check(item.header.isEmpty() && item.data.isEmpty());
        return 0;
    }
    // Nothing read can be larger than the body it came from.
    check(item.data.size() <= body.size());
    check(item.header.size() <= body.size());

    const QByteArray written = cloud_notify::protocol::serializeEventPayload(item);
    MessageItem again;
    check(cloud_notify::protocol::parseEventPayload(written, again));
    check(again == item);
    return 0;
}
