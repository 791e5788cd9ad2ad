// SPDX-License-Identifier: Apache-2.0
#include "protocol/kframereceivebuffer.h"

#include "common/config.h"

#include "formatrows.h"
#include "frameutil.h"
#include "testmain.h"

#include <QRandomGenerator>
#include <QtTest>

#include <memory>

using cloud_notify::maxFrameBodyLength;
using cloud_notify::protocol::ErrorInfo;
using cloud_notify::protocol::KFrameReceiveBuffer;
using cloud_notify::protocol::Message;
using cloud_notify::test::formatOf;
using cloud_notify::test::tcpFrame;

namespace {

// A frame as a handler keeps it: with a body of its own, which a borrowed
// body is not.
Message kept(const Message& frame)
{
    Message copy = frame;
    copy.m_body = QByteArray(frame.m_body.constData(), frame.m_body.size());
    return copy;
}

// Everything a buffer reports, in order, as one text line per event.
struct Recorder
{
    QStringList events;
    // Full copies of the frames, for checks the text line cannot express. Unlike events, take()
    // leaves this list alone.
    QList<Message> frames;

    void attach(KFrameReceiveBuffer& buffer)
    {
        buffer.setFrameHandler([this](Message& frame, int number) {
            events << QStringLiteral("frame %1 type=%2 id=%3 body=%4")
                          .arg(number)
                          .arg(frame.m_header.m_type)
                          .arg(frame.m_header.m_msgId)
                          .arg(QString::fromLatin1(frame.m_body.left(16)));
            frames << kept(frame);
        });
        buffer.setSplitFrameHandler([this](const ErrorInfo& e) { events << text(e); });
        buffer.setSplitTooOftenHandler([this](const ErrorInfo& e) { events << text(e); });
        buffer.setOutOfStepHandler([this](const ErrorInfo& e, quint32 type, quint64 id) {
            events << text(e) + QStringLiteral(" type=%1 id=%2").arg(type).arg(id);
        });
        buffer.setMultipleFramesHandler([this](const ErrorInfo& e) { events << text(e); });
    }

    static QString text(const ErrorInfo& e)
    {
        return QStringLiteral("error %1 code=%2 text=%3").arg(e.type).arg(e.code).arg(e.text);
    }

    // Swapping leaves events empty, so each comparison sees just what happened since the previous
    // take(). A report that comes too early or twice therefore fails the next check.
    QStringList take()
    {
        QStringList taken;
        taken.swap(events);
        return taken;
    }
};

} // namespace

class tst_KFrameReceiveBuffer : public QObject
{
    Q_OBJECT
private slots:
    // Every test runs once per frame format.
    void initTestCase_data();
    // Qt Test runs this before every test function and data row, so both members match the current
    // format when the test body starts.
    void init();

    void singleFrame();
    void oneAndAHalfFrames();
    void threeFramesInOneRead();
    void splitTooOften_data();
    void splitTooOften();
    void outOfStep_data();
    void outOfStep();
    void outOfStepKeepsEarlierFrames();
    void bodyTooLargeIsNotAwaited();
    void clearDropsPartialFrame();
    void arbitrarySplits();
    void largeFrameInSmallReads();
    void handlerClearsBuffer();
    void handlerDestroysBuffer();
    void handlerReceivesMore();

private:
    // Kinds of damage for outOfStep(). They travel through the data table as int, and BodyTooLarge
    // is handled by the default branch of the switch there.
    enum OutOfStepFault
    {
        BadMagic,
        OtherVariant,
        ShortHeaderLength,
        BodyTooLarge,
    };

    bool m_secure = false;
    bool m_borrowed = false;
    // Shortest header length in bytes for the current format: 24, or 25 when secure. Cut points
    // are computed from it so that they fall on the same side of the header end in both formats.
    int m_minimum = 24;
};

void tst_KFrameReceiveBuffer::initTestCase_data()
{
    // Each format with bodies copied and with bodies borrowed from the read
    // (the handlers then copy what they keep).
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("borrowed");
    for (const bool secure : {false, true}) {
        const char* format = secure ? "secure" : "plain";
        QTest::newRow(format) << secure << false;
        QTest::addRow("%s, borrowed", format) << secure << true;
    }
}

void tst_KFrameReceiveBuffer::init()
{
    QFETCH_GLOBAL(bool, secure);
    QFETCH_GLOBAL(bool, borrowed);
    m_secure = secure;
    m_borrowed = borrowed;
    m_minimum = m_secure ? 25 : 24;
}

void tst_KFrameReceiveBuffer::singleFrame()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    Recorder recorder;
    recorder.attach(buffer);
    buffer.receive(tcpFrame(m_secure, 4000, 5, "body"));
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("frame 1 type=4000 id=5 body=body")});
    QCOMPARE(buffer.size(), 0);
    QCOMPARE(buffer.splitCount(), 0);
    QCOMPARE(recorder.frames.at(0).m_header.m_bodyLen, 4u);
}

void tst_KFrameReceiveBuffer::oneAndAHalfFrames()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    Recorder recorder;
    recorder.attach(buffer);
    const QByteArray first = tcpFrame(m_secure, 4000, 1, "one");
    const QByteArray second = tcpFrame(m_secure, 4001, 2, "second body");
    const int half = second.size() / 2;

    buffer.receive(first + second.left(half));
    QCOMPARE(recorder.take(), (QStringList{QStringLiteral("frame 1 type=4000 id=1 body=one"),
                                           QStringLiteral("error 12 code=2 text=")}));
    QCOMPARE(buffer.size(), half);
    QCOMPARE(buffer.splitCount(), 1);

    buffer.receive(second.mid(half));
    QCOMPARE(recorder.take(),
             (QStringList{QStringLiteral("error 8 code=2 text="),
                          QStringLiteral("frame 1 type=4001 id=2 body=second body")}));
    QCOMPARE(buffer.size(), 0);
    QCOMPARE(buffer.splitCount(), 0);
}

void tst_KFrameReceiveBuffer::threeFramesInOneRead()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    Recorder recorder;
    recorder.attach(buffer);
    buffer.receive(tcpFrame(m_secure, 10, 1, "a") + tcpFrame(m_secure, 11, 2, "") +
                   tcpFrame(m_secure, 12, 3, "c", m_minimum + 6));
    QCOMPARE(recorder.take(), (QStringList{QStringLiteral("frame 1 type=10 id=1 body=a"),
                                           QStringLiteral("frame 2 type=11 id=2 body="),
                                           QStringLiteral("frame 3 type=12 id=3 body=c"),
                                           QStringLiteral("error 12 code=3 text=")}));
    QCOMPARE(buffer.size(), 0);
}

void tst_KFrameReceiveBuffer::splitTooOften_data()
{
    QTest::addColumn<bool>("headerFirst");
    QTest::newRow("header complete in the first read") << true;
    QTest::newRow("header still short") << false;
}

void tst_KFrameReceiveBuffer::splitTooOften()
{
    QFETCH(bool, headerFirst);
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    Recorder recorder;
    recorder.attach(buffer);
    const QByteArray frame = tcpFrame(m_secure, 4000, 77, "0123456789");
    // Six reads. Either the header is complete after the first one, or it is
    // still short after the fourth (its message id is not known then).
    QList<int> cuts;
    if (headerFirst) {
        cuts = {m_minimum, 2, 2, 2, 2, 2};
    } else {
        cuts = {3, 3, 3, 3, m_minimum - 12 + 2, 8};
    }
    QList<QByteArray> reads;
    int at = 0;
    for (const int cut : qAsConst(cuts)) {
        reads << frame.mid(at, cut);
        at += cut;
    }
    QCOMPARE(at, frame.size());
    const QString id = headerFirst ? QStringLiteral("77") : QStringLiteral("0");
    for (int i = 0; i < 3; ++i) {
        buffer.receive(reads.at(i));
        QVERIFY2(recorder.take().isEmpty(), qPrintable(QString::number(i)));
    }
    buffer.receive(reads.at(3));
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("error 9 code=4 text=") + id});
    buffer.receive(reads.at(4));
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("error 9 code=5 text=77")});
    // The buffer stayed intact: the last read completes the frame.
    buffer.receive(reads.at(5));
    QCOMPARE(recorder.take(),
             (QStringList{QStringLiteral("error 8 code=6 text="),
                          QStringLiteral("frame 1 type=4000 id=77 body=0123456789")}));
    QCOMPARE(buffer.size(), 0);
}

void tst_KFrameReceiveBuffer::outOfStep_data()
{
    // Only the oversized body is reported with the frame's type and id; the other faults are
    // expected to give 0 for both.
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bad magic") << int(BadMagic)
                               << QStringLiteral("error 10 code=1 text=0 type=0 id=0");
    QTest::newRow("other variant")
        << int(OtherVariant) << QStringLiteral("error 10 code=3 text=0 type=0 id=0");
    QTest::newRow("short header length")
        << int(ShortHeaderLength) << QStringLiteral("error 10 code=4 text=0 type=0 id=0");
    QTest::newRow("body too large")
        << int(BodyTooLarge) << QStringLiteral("error 10 code=5 text=5 type=4000 id=5");
}

void tst_KFrameReceiveBuffer::outOfStep()
{
    QFETCH(int, fault);
    QFETCH(QString, expected);
    QByteArray data;
    switch (fault) {
    case BadMagic:
        data = tcpFrame(m_secure, 4000, 5, "x", -1, 0x12345678);
        break;
    case OtherVariant:
        data = tcpFrame(m_secure, 4000, 5, "x", -1, 0x4B837900, m_secure ? 1 : 3);
        break;
    case ShortHeaderLength:
        data = tcpFrame(m_secure, 4000, 5, "x", m_minimum - 2) + QByteArray(8, 'p');
        break;
    default:
        data =
            tcpFrame(m_secure, 4000, 5, "", -1, 0x4B837900, -1, qint64(maxFrameBodyLength()) + 1);
        break;
    }
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    Recorder recorder;
    recorder.attach(buffer);
    // A partial frame first, so that the drop is visible.
    const QByteArray good = tcpFrame(m_secure, 1, 1, "ok");
    buffer.receive(good.left(4));
    buffer.receive(good.mid(4) + data + "trailing junk");
    QCOMPARE(recorder.take(),
             (QStringList{QStringLiteral("error 8 code=2 text="),
                          QStringLiteral("frame 1 type=1 id=1 body=ok"), expected}));
    QCOMPARE(buffer.size(), 0);
    QCOMPARE(buffer.splitCount(), 0);

    // The stream starts afresh with the next read.
    buffer.receive(tcpFrame(m_secure, 2, 2, "again"));
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("frame 1 type=2 id=2 body=again")});
}

void tst_KFrameReceiveBuffer::outOfStepKeepsEarlierFrames()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    Recorder recorder;
    recorder.attach(buffer);
    buffer.receive(tcpFrame(m_secure, 1, 1, "a") + tcpFrame(m_secure, 2, 2, "b") +
                   QByteArray(m_minimum, 'z'));
    // No type 12 report: the read ends at the drop.
    QCOMPARE(recorder.take(), (QStringList{QStringLiteral("frame 1 type=1 id=1 body=a"),
                                           QStringLiteral("frame 2 type=2 id=2 body=b"),
                                           QStringLiteral("error 10 code=1 text=0 type=0 id=0")}));
    QCOMPARE(buffer.size(), 0);
}

void tst_KFrameReceiveBuffer::bodyTooLargeIsNotAwaited()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    Recorder recorder;
    recorder.attach(buffer);
    const QByteArray header =
        tcpFrame(m_secure, 3, 8, "", -1, 0x4B837900, -1, qint64(maxFrameBodyLength()) + 1);
    // Even the header alone is rejected at once, before any body arrives.
    buffer.receive(header);
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("error 10 code=5 text=8 type=3 id=8")});
    QCOMPARE(buffer.size(), 0);

    // A body of exactly the limit is awaited.
    buffer.receive(tcpFrame(m_secure, 3, 9, "", -1, 0x4B837900, -1, maxFrameBodyLength()));
    QVERIFY(recorder.take().isEmpty());
    QCOMPARE(buffer.size(), m_minimum);
}

void tst_KFrameReceiveBuffer::clearDropsPartialFrame()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    Recorder recorder;
    recorder.attach(buffer);
    const QByteArray frame = tcpFrame(m_secure, 1, 1, "abcdef");
    buffer.receive(frame.left(m_minimum + 2));
    buffer.receive(frame.mid(m_minimum + 2, 1));
    QCOMPARE(buffer.splitCount(), 2);
    buffer.clear();
    QCOMPARE(buffer.size(), 0);
    QCOMPARE(buffer.splitCount(), 0);
    // The remembered header is gone too: a fresh frame parses from its start.
    buffer.receive(tcpFrame(m_secure, 2, 2, "xy"));
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("frame 1 type=2 id=2 body=xy")});
}

void tst_KFrameReceiveBuffer::arbitrarySplits()
{
    // A stream of frames of varied sizes, cut at random points, comes out
    // frame by frame, whatever the cuts.
    QRandomGenerator random(20240601);
    QList<QByteArray> bodies;
    QByteArray stream;
    for (int i = 0; i < 200; ++i) {
        QByteArray body(int(random.bounded(i % 10 == 0 ? 5000 : 60)), Qt::Uninitialized);
        for (char& c : body) {
            c = char(random.bounded(256));
        }
        bodies << body;
        stream += tcpFrame(m_secure, quint32(100 + i), quint64(i + 1), body,
                           m_minimum + int(random.bounded(3)));
    }
    for (const int maxRead : {1, 7, 100, 4096}) {
        KFrameReceiveBuffer buffer(formatOf(m_secure));
        buffer.setBodiesBorrowed(m_borrowed);
        QList<Message> frames;
        int reads = 0;
        int multi = 0;
        buffer.setFrameHandler([&frames](Message& frame, int) { frames << kept(frame); });
        buffer.setMultipleFramesHandler([&multi](const ErrorInfo&) { ++multi; });
        buffer.setOutOfStepHandler(
            [](const ErrorInfo&, quint32, quint64) { QFAIL("stream out of step"); });
        int at = 0;
        while (at < stream.size()) {
            const int piece = 1 + int(random.bounded(maxRead));
            buffer.receive(stream.mid(at, piece));
            at += piece;
            ++reads;
        }
        QCOMPARE(frames.size(), bodies.size());
        for (int i = 0; i < frames.size(); ++i) {
            QCOMPARE(frames.at(i).m_header.m_msgId, quint64(i + 1));
            QCOMPARE(frames.at(i).m_body, bodies.at(i));
        }
        QCOMPARE(buffer.size(), 0);
        QVERIFY(reads > 0);
        if (maxRead == 1) {
            QCOMPARE(multi, 0);
        }
    }
}

void tst_KFrameReceiveBuffer::largeFrameInSmallReads()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    QList<Message> frames;
    QList<int> stalls;
    int splitCode = 0;
    buffer.setFrameHandler([&frames](Message& frame, int) { frames << kept(frame); });
    buffer.setSplitTooOftenHandler([&stalls](const ErrorInfo& e) {
        QCOMPARE(e.text, QStringLiteral("31"));
        stalls << e.code;
    });
    buffer.setSplitFrameHandler([&splitCode](const ErrorInfo& e) { splitCode = e.code; });
    QByteArray body(1024 * 1024 + 3, Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i) {
        body[i] = char(i * 7);
    }
    const QByteArray stream = tcpFrame(m_secure, 9, 31, body) + tcpFrame(m_secure, 9, 32, "tail");
    int reads = 0;
    for (int at = 0; at < stream.size(); at += 4096) {
        buffer.receive(stream.mid(at, 4096));
        ++reads;
    }
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames.at(0).m_body, body);
    QCOMPARE(frames.at(1).m_body, QByteArrayLiteral("tail"));
    // Reads 4 .. n-1 each raise type 9; the last one completes the frame.
    QCOMPARE(stalls.size(), reads - 4);
    QCOMPARE(stalls.first(), 4);
    QCOMPARE(stalls.last(), reads - 1);
    QCOMPARE(splitCode, reads);
    QCOMPARE(buffer.size(), 0);
}

void tst_KFrameReceiveBuffer::handlerClearsBuffer()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    QList<quint64> ids;
    int multi = 0;
    QList<QByteArray> bodies;
    buffer.setFrameHandler([&](Message& frame, int) {
        ids << frame.m_header.m_msgId;
        if (frame.m_header.m_msgId == 2) {
            buffer.clear(); // the connection ended while the frame was handled
        }
        // The body stays readable after the clear.
        bodies << kept(frame).m_body;
    });
    buffer.setMultipleFramesHandler([&multi](const ErrorInfo&) { ++multi; });
    const QByteArray third = tcpFrame(m_secure, 1, 3, "c");
    buffer.receive(tcpFrame(m_secure, 1, 1, "a") + tcpFrame(m_secure, 1, 2, "b") + third +
                   third.left(5));
    QCOMPARE(ids, (QList<quint64>{1, 2}));
    QCOMPARE(bodies, (QList<QByteArray>{"a", "b"}));
    QCOMPARE(buffer.size(), 0);
    QCOMPARE(buffer.splitCount(), 0);
    QCOMPARE(multi, 0);
    buffer.receive(tcpFrame(m_secure, 1, 4, "d"));
    QCOMPARE(ids, (QList<quint64>{1, 2, 4}));
}

void tst_KFrameReceiveBuffer::handlerDestroysBuffer()
{
    auto buffer = std::make_unique<KFrameReceiveBuffer>(formatOf(m_secure));
    buffer->setBodiesBorrowed(m_borrowed);
    int frames = 0;
    QByteArray body;
    QByteArray* keptBody = &body;
    buffer->setFrameHandler([&](Message& frame, int) {
        ++frames;
        // The handler object goes with the buffer: what it needs after is
        // taken first. The frame's body outlives the buffer until the
        // handler returns.
        QByteArray* out = keptBody;
        buffer.reset();
        *out = kept(frame).m_body;
    });
    buffer->receive(tcpFrame(m_secure, 1, 1, "a") + tcpFrame(m_secure, 1, 2, "b"));
    QCOMPARE(frames, 1);
    QCOMPARE(body, QByteArray("a"));
    QVERIFY(!buffer);
}

void tst_KFrameReceiveBuffer::handlerReceivesMore()
{
    KFrameReceiveBuffer buffer(formatOf(m_secure));
    buffer.setBodiesBorrowed(m_borrowed);
    QStringList order;
    const QByteArray second = tcpFrame(m_secure, 1, 2, "b");
    const QByteArray late = tcpFrame(m_secure, 1, 9, "late");
    buffer.setFrameHandler([&](Message& frame, int number) {
        order << QStringLiteral("%1/%2").arg(frame.m_header.m_msgId).arg(number);
        if (frame.m_header.m_msgId == 1) {
            // Bytes read while a frame is handled follow the current read in
            // the stream: they are taken up after it, as one read.
            buffer.receive(second.mid(3));
            buffer.receive(late);
        }
    });
    buffer.receive(tcpFrame(m_secure, 1, 1, "a") + second.left(3));
    QCOMPARE(order,
             (QStringList{QStringLiteral("1/1"), QStringLiteral("2/1"), QStringLiteral("9/2")}));
    QCOMPARE(buffer.size(), 0);
}

CLOUDNOTIFY_TEST_MAIN(tst_KFrameReceiveBuffer)
#include "tst_kframereceivebuffer.moc"
