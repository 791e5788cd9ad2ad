// A pushed body read as an EventPayload. What reads successfully must write
// back into a body that reads to the same item.

#include "protocol/eventpayload_types.h"
#include "protocol/payloadcodec.h"
#include "protocol/thriftserialization.h"

#include "fuzzsetup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using cloud_notify::protocol::MessageItem;

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpOnce();
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    MessageItem item;
    if (!cloud_notify::protocol::parseEventPayload(body, item)) {
        check(item.header.isEmpty() && item.data.isEmpty());
        return 0;
    }
    // Nothing read can be larger than the body it came from.
    check(item.data.size() <= body.size());
    check(item.header.size() <= body.size());

    cloudnotify::proto::clouddisk::EventPayload payload;
    for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
        payload.header.emplace(std::string(it.key().constData(), size_t(it.key().size())),
                               std::string(it.value().constData(), size_t(it.value().size())));
    }
    payload.event_data.assign(item.data.constData(), size_t(item.data.size()));
    const QByteArray written = cloud_notify::protocol::serializeThriftStruct(payload);
    MessageItem again;
    check(cloud_notify::protocol::parseEventPayload(written, again));
    check(again == item);
    return 0;
}
