// SPDX-License-Identifier: Apache-2.0
// A TCP byte stream, cut into reads at points the input chooses, through the
// receive buffer. The input is a sequence of records: one length byte n, then
// n stream bytes that arrive as one read (n = 0 ends the connection: the
// buffer is cleared). Whenever the stream stays in step, the frames handed
// out must be exactly those found by parsing the whole stream in one piece.

#include "protocol/kframereceivebuffer.h"

#include "fuzzharness.h"

using cloud_notify::fuzz::check;
using cloud_notify::protocol::ErrorInfo;
using cloud_notify::protocol::KFrameReceiveBuffer;
using cloud_notify::protocol::Message;

namespace {

struct Segment
{
    QByteArray stream;
    QList<Message> frames;
    bool outOfStep = false;
};

// The frames of one connection, found in one pass over all its bytes.
void verify(cloud_notify::protocol::FrameFormat format, const Segment& segment, int buffered)
{
    if (segment.outOfStep) {
        return;
    }
    QList<Message> expected;
    quint32 offset = 0;
    while (offset < quint32(segment.stream.size())) {
        Message message(format);
        const int result = message.deserialize(segment.stream, offset);
        if (result != Message::ParseOk) {
            // Out of step shows up as a report; only an incomplete tail may stay.
            check(result == Message::ParseIncomplete);
            break;
        }
        expected << message;
    }
    check(expected.size() == segment.frames.size());
    for (int i = 0; i < expected.size(); ++i) {
        check(expected.at(i).m_header.m_type == segment.frames.at(i).m_header.m_type);
        check(expected.at(i).m_header.m_msgId == segment.frames.at(i).m_header.m_msgId);
        check(expected.at(i).m_body == segment.frames.at(i).m_body);
    }
    check(buffered == segment.stream.size() - int(offset));
}

void run(cloud_notify::protocol::FrameFormat format, const uint8_t* data, size_t size)
{
    KFrameReceiveBuffer buffer(format);
    Segment segment;
    int lastNumber = 0;
    buffer.setFrameHandler([&](Message& frame, int number) {
        check(number == lastNumber + 1);
        lastNumber = number;
        check(frame.m_body.size() == int(frame.m_header.m_bodyLen));
        segment.frames << frame;
    });
    buffer.setSplitFrameHandler([](const ErrorInfo& e) { check(e.type == 8 && e.code >= 2); });
    buffer.setSplitTooOftenHandler([](const ErrorInfo& e) { check(e.type == 9 && e.code >= 4); });
    buffer.setOutOfStepHandler([&](const ErrorInfo& e, quint32, quint64) {
        check(e.type == 10 && e.code != Message::ParseOk && e.code != Message::ParseIncomplete);
        segment.outOfStep = true;
    });
    buffer.setMultipleFramesHandler([](const ErrorInfo& e) { check(e.type == 12 && e.code >= 2); });

    size_t at = 0;
    while (at < size) {
        const size_t length = data[at++];
        if (length == 0) {
            verify(format, segment, buffer.size());
            buffer.clear();
            segment = Segment();
            continue;
        }
        const size_t take = length < size - at ? length : size - at;
        const QByteArray read = cloud_notify::fuzz::inputBytes(data + at, take);
        at += take;
        if (!segment.outOfStep) {
            segment.stream += read;
        }
        lastNumber = 0;
        buffer.receive(read);
    }
    verify(format, segment, buffer.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpOnce();
    for (const auto format : cloud_notify::fuzz::kFormats) {
        run(format, data, size);
    }
    return 0;
}
