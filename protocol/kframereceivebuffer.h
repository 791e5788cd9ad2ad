// SPDX-License-Identifier: Apache-2.0
#pragma once

// Cuts the byte stream of a TCP connection back into frames.
//
// Each socket read is handed to receive(). Complete frames go to the frame
// handler with their number within the read (from 1); the buffer keeps the
// trailing incomplete frame for the next read. The conditions the channel
// reports are passed to their own handlers as ready-made ErrorInfo records:
//   type 8  - a frame was completed after arriving in several reads
//             (code: the number of reads);
//   type 9  - a frame is still incomplete after 4 or more reads (code: reads
//             so far, text: its message id or 0); the buffer is kept;
//   type 10 - the stream is out of step (bad magic, version or header length,
//             or a body longer than maxFrameBodyLength()); the buffer is
//             dropped (code: the parse result, text: the message id read so
//             far or 0), with the message type and id read so far;
//   type 12 - one read held more than one frame start (code: their number).
//
// Handlers may call clear() or destroy the buffer; the rest of the read is
// then dropped. Bytes received from inside a handler are processed after the
// current read, as a read of their own.
//
// Work per read is linear in the bytes received. Frames are parsed in place
// from the read; bytes of a frame that is not complete yet are appended to
// the buffer once per read, and what is left after the last complete frame is
// kept once per read. While the body of a frame whose header has arrived is
// still short, reads are only appended (no parsing) until enough bytes are
// there; a frame begun in an earlier read is completed from the front of the
// next one and the rest of that read is parsed where it is. Memory grows with
// the bytes received, not with the length a header announces.

#include "protocol/errorinfo.h"
#include "protocol/message.h"

#include <QByteArray>

#include <functional>
#include <memory>

namespace cloud_notify::protocol {

class KFrameReceiveBuffer
{
public:
    using FrameHandler = std::function<void(Message& frame, int frameNumber)>;
    using ErrorHandler = std::function<void(const ErrorInfo& error)>;
    using OutOfStepHandler =
        std::function<void(const ErrorInfo& error, quint32 msgType, quint64 msgId)>;

    explicit KFrameReceiveBuffer(FrameFormat format);
    ~KFrameReceiveBuffer();
    KFrameReceiveBuffer(const KFrameReceiveBuffer&) = delete;
    KFrameReceiveBuffer& operator=(const KFrameReceiveBuffer&) = delete;

    void setFrameHandler(FrameHandler handler);
    void setSplitFrameHandler(ErrorHandler handler);     // type 8
    void setSplitTooOftenHandler(ErrorHandler handler);  // type 9
    void setOutOfStepHandler(OutOfStepHandler handler);  // type 10
    void setMultipleFramesHandler(ErrorHandler handler); // type 12
    // With `borrowed`, a frame's body refers to the bytes of the read it was
    // cut from instead of being a copy: for a frame handler that keeps no
    // copy of the body beyond its call (the bytes stay as they are until it
    // returns, whatever it does meanwhile). Off by default.
    void setBodiesBorrowed(bool borrowed) { m_bodiesBorrowed = borrowed; }

    // One socket read.
    void receive(const QByteArray& data);
    // Drops buffered bytes and the split count (the connection ended).
    void clear();

    FrameFormat format() const { return m_format; }
    int size() const { return m_pushDataCache.size(); }
    int splitCount() const { return m_splitCount; }

private:
    struct Guard
    {
        bool alive = true;
        quint64 generation = 0;
    };
    enum class ReadOutcome
    {
        Done,
        Cleared,
        Destroyed,
    };

    ReadOutcome _processRead(const QByteArray& data);
    bool _takeRead(const QByteArray& data, QByteArray& head, QByteArray& source, quint32& offset);
    bool _keepUnparsed(const Message& message, int result, const QByteArray& source,
                       quint32 offset);
    ReadOutcome _checkGuard(const std::shared_ptr<Guard>& guard, quint64 generation) const;
    bool _waitForRest(quint64 msgId);
    void _keepRest(const QByteArray& source, quint32 offset);
    void _reserveForWaitingFrame();

    const FrameFormat m_format;
    QByteArray m_pushDataCache;
    int m_splitCount = 0;
    bool m_bodiesBorrowed = false;
    // Bytes the frame at the start of m_pushDataCache needs in all, once its
    // header is complete (0 while unknown), and that frame's message id.
    qint64 m_neededSize = 0;
    quint64 m_waitingMsgId = 0;
    // Reads that arrived while a handler ran.
    QByteArray m_pending;
    bool m_receiving = false;
    std::shared_ptr<Guard> m_guard;

    FrameHandler m_frameHandler;
    ErrorHandler m_splitFrameHandler;
    ErrorHandler m_splitTooOftenHandler;
    OutOfStepHandler m_outOfStepHandler;
    ErrorHandler m_multipleFramesHandler;
};

} // namespace cloud_notify::protocol
