#include "protocol/kframereceivebuffer.h"

#include "common/log.h"

namespace cloud_notify::protocol {

namespace {
constexpr int kSplitTooOften = 4;
// A buffer that held a large frame is given back once it is mostly unused.
constexpr int kKeptSlack = 64 * 1024;
} // namespace

KFrameReceiveBuffer::KFrameReceiveBuffer() : m_guard(std::make_shared<Guard>()) {}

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

KFrameReceiveBuffer::ReadOutcome KFrameReceiveBuffer::_processRead(const QByteArray& data)
{
    const std::shared_ptr<Guard> guard = m_guard;
    const quint64 generation = guard->generation;

    // The buffer is taken out of the member while frames are handed on, so
    // that a handler clearing the member does not pull the bytes away.
    QByteArray buffer;
    buffer.swap(m_pushDataCache);
    const bool sharedWithRead = buffer.isEmpty();
    if (sharedWithRead) {
        buffer = data;
    } else {
        buffer.append(data);
    }

    // The header of the first frame has arrived and its body is still short:
    // nothing to parse yet.
    if (m_neededSize > 0 && buffer.size() < m_neededSize) {
        ++m_splitCount;
        const int result = Message::ParseIncomplete;
        CN_DEBUG(QStringLiteral("parse data fail. ") % CN_ITEM(result));
        Message waiting;
        waiting.m_header.m_msgId = m_waitingMsgId;
        _waitForRest(buffer, 0, sharedWithRead, waiting);
        return _checkGuard(guard, generation);
    }

    quint32 offset = 0;
    int frameCount = 1;
    Message message;
    int result = message.deserialize(buffer, offset);
    ++m_splitCount;
    while (result == Message::ParseOk) {
        if (m_splitCount > 1 && m_splitFrameHandler) {
            m_splitFrameHandler(ErrorInfo(8, m_splitCount));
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
        if (offset >= quint32(buffer.size())) {
            break;
        }
        message = Message();
        result = message.deserialize(buffer, offset);
        ++m_splitCount;
        ++frameCount;
    }

    if (result == Message::ParseOk) {
        _keepRest(buffer, offset, sharedWithRead);
    } else {
        CN_DEBUG(QStringLiteral("parse data fail. ") % CN_ITEM(result));
        if (result != Message::ParseIncomplete) {
            // Out of step: nothing after this point can be trusted.
            m_splitCount = 0;
            m_neededSize = 0;
            m_waitingMsgId = 0;
            buffer = QByteArray();
            if (m_outOfStepHandler) {
                m_outOfStepHandler(ErrorInfo(10, result, QString::number(message.m_header.m_msgId)),
                                   message.m_header.m_type, message.m_header.m_msgId);
            }
            return _checkGuard(guard, generation);
        }
        if (!_waitForRest(buffer, offset, sharedWithRead, message)) {
            // Reported as type 9; only the first frame of a read can have
            // taken that many reads, so there is nothing more to report.
            return _checkGuard(guard, generation);
        }
    }

    if (frameCount > 1 && m_multipleFramesHandler) {
        m_multipleFramesHandler(ErrorInfo(12, frameCount));
    }
    return _checkGuard(guard, generation);
}

// Keeps the incomplete frame that starts at offset for the next read. Returns
// false when the frame has taken too many reads (type 9 raised).
bool KFrameReceiveBuffer::_waitForRest(QByteArray& buffer, quint32 offset, bool sharedWithRead,
                                       const Message& message)
{
    if (m_neededSize == 0 && buffer.size() - int(offset) >= int(Message::minHeaderLength())) {
        m_neededSize = qint64(message.m_header.m_headerLen) + message.m_header.m_bodyLen;
        m_waitingMsgId = message.m_header.m_msgId;
    }
    if (m_splitCount < kSplitTooOften) {
        CN_DEBUG(QStringLiteral("Too short data,wait left data."));
        _keepRest(buffer, offset, sharedWithRead);
        return true;
    }
    CN_DEBUG(QStringLiteral("Error: data split too times!"));
    _dropPrefix(buffer, offset, sharedWithRead);
    _reserveForFrame(buffer);
    m_pushDataCache.swap(buffer);
    if (m_splitTooOftenHandler) {
        m_splitTooOftenHandler(
            ErrorInfo(9, m_splitCount, QString::number(message.m_header.m_msgId)));
    }
    return false;
}

// Drops the consumed prefix and puts the rest back into the member.
void KFrameReceiveBuffer::_keepRest(QByteArray& buffer, quint32 offset, bool sharedWithRead)
{
    CN_DEBUG(QStringLiteral("m_pushDataCache.size()=") % QString::number(buffer.size()) %
             QStringLiteral(", ") % CN_ITEM(offset));
    if (offset > 0) {
        _dropPrefix(buffer, offset, sharedWithRead);
        CN_DEBUG(QStringLiteral("m_pushDataCache.size()=") % QString::number(buffer.size()));
    }
    _reserveForFrame(buffer);
    m_pushDataCache.swap(buffer);
}

// Once the size of the frame being awaited is known, its bytes are gathered
// in one allocation.
void KFrameReceiveBuffer::_reserveForFrame(QByteArray& buffer) const
{
    if (m_neededSize > buffer.capacity()) {
        buffer.reserve(int(m_neededSize));
    }
}

void KFrameReceiveBuffer::_dropPrefix(QByteArray& buffer, quint32 offset, bool sharedWithRead)
{
    if (offset == 0) {
        return;
    }
    const int remaining = buffer.size() - int(offset);
    if (sharedWithRead || buffer.capacity() > 2 * remaining + kKeptSlack) {
        // A copy of the rest, so that the read's storage (or the large buffer
        // of an earlier frame) is let go.
        buffer = QByteArray(buffer.constData() + offset, remaining);
    } else {
        buffer.remove(0, int(offset));
    }
}

} // namespace cloud_notify::protocol
