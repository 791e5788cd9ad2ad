// SPDX-License-Identifier: Apache-2.0
#include "protocol/kframereceivebuffer.h"

#include "common/log.h"

namespace cloud_notify::protocol {

namespace {
constexpr int kSplitTooOften = 4;
// Room taken at once for a frame being awaited, when its header announces at
// least this much; larger frames grow the buffer as their bytes arrive.
constexpr qint64 kWaitingFramePrealloc = 64 * 1024;
} // namespace

KFrameReceiveBuffer::KFrameReceiveBuffer(FrameFormat format)
    : m_format(format), m_guard(std::make_shared<Guard>())
{}

KFrameReceiveBuffer::~KFrameReceiveBuffer()
{
    m_guard->alive = false;
}

void KFrameReceiveBuffer::setFrameHandler(FrameHandler handler)
{
    m_frameHandler = std::move(handler);
}

void KFrameReceiveBuffer::setSplitFrameHandler(ErrorHandler handler)
{
    m_splitFrameHandler = std::move(handler);
}

void KFrameReceiveBuffer::setSplitTooOftenHandler(ErrorHandler handler)
{
    m_splitTooOftenHandler = std::move(handler);
}

void KFrameReceiveBuffer::setOutOfStepHandler(OutOfStepHandler handler)
{
    m_outOfStepHandler = std::move(handler);
}

void KFrameReceiveBuffer::setMultipleFramesHandler(ErrorHandler handler)
{
    m_multipleFramesHandler = std::move(handler);
}

void KFrameReceiveBuffer::clear()
{
    m_pushDataCache = QByteArray();
    m_splitCount = 0;
    m_neededSize = 0;
    m_waitingMsgId = 0;
    m_pending = QByteArray();
    ++m_guard->generation;
}

void KFrameReceiveBuffer::receive(const QByteArray& data)
{
    if (m_receiving) {
        m_pending.append(data);
        return;
    }
    m_receiving = true;
    const std::shared_ptr<Guard> guard = m_guard;
    QByteArray read = data;
    for (;;) {
        if (_processRead(read) == ReadOutcome::Destroyed) {
            return;
        }
        Q_ASSERT(guard->alive);
        if (m_pending.isEmpty()) {
            break;
        }
        read = QByteArray();
        read.swap(m_pending);
    }
    m_receiving = false;
}

KFrameReceiveBuffer::ReadOutcome
KFrameReceiveBuffer::_checkGuard(const std::shared_ptr<Guard>& guard, quint64 generation) const
{
    if (!guard->alive) {
        return ReadOutcome::Destroyed;
    }
    return guard->generation == generation ? ReadOutcome::Done : ReadOutcome::Cleared;
}

// Frames are parsed in place from `source`, starting at `offset`. A frame
// begun in an earlier read whose size is known is completed from the front of
// this read into `head`; the rest of the read is parsed where it is. The member
// is left empty meanwhile, so that a handler clearing it pulls no bytes away
// from under the parser. Returns false when the waiting frame is still short:
// the read is kept and there is nothing to parse yet.
bool KFrameReceiveBuffer::_takeRead(const QByteArray& data, QByteArray& head, QByteArray& source,
                                    quint32& offset)
{
    if (m_pushDataCache.isEmpty()) {
        source = data;
    } else if (m_neededSize > 0) {
        const qint64 missing = m_neededSize - m_pushDataCache.size();
        if (data.size() < missing) {
            _reserveForWaitingFrame();
            m_pushDataCache.append(data);
            ++m_splitCount;
            const int result = Message::ParseIncomplete;
            CN_DEBUG(QStringLiteral("parse data fail. ") % CN_ITEM(result));
            _waitForRest(m_waitingMsgId);
            return false;
        }
        _reserveForWaitingFrame();
        m_pushDataCache.append(data.constData(), int(missing));
        head.swap(m_pushDataCache);
        source = data;
        offset = quint32(missing);
    } else {
        m_pushDataCache.append(data);
        source.swap(m_pushDataCache);
    }
    return true;
}

KFrameReceiveBuffer::ReadOutcome KFrameReceiveBuffer::_processRead(const QByteArray& data)
{
    const std::shared_ptr<Guard> guard = m_guard;
    const quint64 generation = guard->generation;

    QByteArray head;
    QByteArray source;
    quint32 offset = 0;
    if (!_takeRead(data, head, source, offset)) {
        return _checkGuard(guard, generation);
    }

    int frameCount = 1;
    Message message(m_format);
    int result = Message::ParseIncomplete;
    if (!head.isEmpty()) {
        quint32 headOffset = 0;
        // head lives until the read is done: a borrowed body refers to it.
        result = message.deserialize(head, headOffset, m_bodiesBorrowed);
        // The header was checked when the frame's size was taken from it.
        Q_ASSERT(result == Message::ParseOk && headOffset == quint32(head.size()));
    } else {
        result = message.deserialize(source, offset, m_bodiesBorrowed);
    }
    ++m_splitCount;
    while (result == Message::ParseOk) {
        if (m_splitCount > 1 && m_splitFrameHandler) {
            m_splitFrameHandler(ErrorInfo(ErrorFrameSplit, m_splitCount));
            const ReadOutcome outcome = _checkGuard(guard, generation);
            if (outcome != ReadOutcome::Done) {
                return outcome;
            }
        }
        m_splitCount = 0;
        m_neededSize = 0;
        m_waitingMsgId = 0;
        if (m_frameHandler) {
            m_frameHandler(message, frameCount);
            const ReadOutcome outcome = _checkGuard(guard, generation);
            if (outcome != ReadOutcome::Done) {
                return outcome;
            }
        }
        if (offset >= quint32(source.size())) {
            break;
        }
        // A new header; the body's room (a borrowed body's) serves again.
        message.m_header = Message(m_format).m_header;
        result = message.deserialize(source, offset, m_bodiesBorrowed);
        ++m_splitCount;
        ++frameCount;
    }

    if (result == Message::ParseOk) {
        _keepRest(source, offset);
    } else if (!_keepUnparsed(message, result, source, offset)) {
        return _checkGuard(guard, generation);
    }

    if (frameCount > 1 && m_multipleFramesHandler) {
        m_multipleFramesHandler(ErrorInfo(ErrorMultipleFrames, frameCount));
    }
    return _checkGuard(guard, generation);
}

// After a parse that stopped short of a whole frame with `result`: an
// incomplete frame is kept for the next reads, anything else puts the stream
// out of step. Returns false when nothing more of this read is to be reported
// (out of step, or the frame has taken too many reads); a handler has been
// called then, and the buffer may be gone.
bool KFrameReceiveBuffer::_keepUnparsed(const Message& message, int result,
                                        const QByteArray& source, quint32 offset)
{
    CN_DEBUG(QStringLiteral("parse data fail. ") % CN_ITEM(result));
    if (result != Message::ParseIncomplete) {
        // Out of step: nothing after this point can be trusted.
        m_splitCount = 0;
        m_neededSize = 0;
        m_waitingMsgId = 0;
        if (m_outOfStepHandler) {
            m_outOfStepHandler(
                ErrorInfo(ErrorStreamOutOfStep, result, QString::number(message.m_header.m_msgId)),
                message.m_header.m_type, message.m_header.m_msgId);
        }
        return false;
    }
    // Once its header is there, the frame's size is known and the next reads
    // need not be parsed until it is complete.
    if (source.size() - int(offset) >= int(Message::minHeaderLength(m_format))) {
        m_neededSize = qint64(message.m_header.m_headerLen) + message.m_header.m_bodyLen;
        m_waitingMsgId = message.m_header.m_msgId;
    }
    _keepRest(source, offset);
    // Reported as type 9 when it fails; only the first frame of a read can
    // have taken that many reads, so there is nothing more to report then.
    return _waitForRest(message.m_header.m_msgId);
}

// Called with the incomplete frame in m_pushDataCache. Returns false when the
// frame has taken too many reads (type 9 raised).
bool KFrameReceiveBuffer::_waitForRest(quint64 msgId)
{
    if (m_splitCount < kSplitTooOften) {
        CN_DEBUG(QStringLiteral("Too short data,wait left data."));
        return true;
    }
    // KEPT: the wording of this line; log readers match it.
    CN_DEBUG(QStringLiteral("Error: data split too times!"));
    if (m_splitTooOftenHandler) {
        m_splitTooOftenHandler(
            ErrorInfo(ErrorFrameSplitTooOften, m_splitCount, QString::number(msgId)));
    }
    return false;
}

// Keeps the bytes of source from offset on as the buffer's content: the
// source itself when nothing was consumed, else a copy of the rest only.
void KFrameReceiveBuffer::_keepRest(const QByteArray& source, quint32 offset)
{
    CN_DEBUG(QStringLiteral("m_pushDataCache.size()=") % QString::number(source.size()) %
             QStringLiteral(", ") % CN_ITEM(offset));
    const int remaining = source.size() - int(offset);
    if (offset == 0) {
        m_pushDataCache = source;
    } else if (remaining > 0) {
        m_pushDataCache = QByteArray();
        _reserveForWaitingFrame();
        m_pushDataCache.append(source.constData() + offset, remaining);
    } else {
        m_pushDataCache = QByteArray();
    }
    if (offset > 0) {
        CN_DEBUG(QStringLiteral("m_pushDataCache.size()=") % QString::number(remaining));
    }
}

// Gives the buffer room for the frame being awaited, up to a bound, so that
// its bytes are not moved around as they arrive.
void KFrameReceiveBuffer::_reserveForWaitingFrame()
{
    const qint64 room = qMin(m_neededSize, kWaitingFramePrealloc);
    if (room > m_pushDataCache.capacity()) {
        m_pushDataCache.reserve(int(room));
    }
}

} // namespace cloud_notify::protocol
