// SPDX-License-Identifier: Apache-2.0
// The floor of the end-to-end benchmark: the least a Qt receiver can do with
// the same stream. A QTcpSocket that authenticates, cuts frames and writes one
// acknowledgement per frame (those of one read in one write), and counts.
// Reports like the counting host (bench/e2e/e2eprotocol.h).
//
// With E2E_FLOOR_PREFIXED=1 it is the second, independent floor: the plainest
// stream Qt can receive, with no authentication, each push a 4-byte length,
// an 8-byte id and the body, each acknowledgement the 8 bytes of the id. It
// reads into one reused buffer, cuts in place and writes the acknowledgements
// of one read in one write: no allocation per read.
//
//   e2e_floor <port> <pushes> [paced]

#include "e2eprotocol.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int runPrefixed(QCoreApplication& app, quint16 port, long long expected, bool paced)
{
    QTcpSocket socket;
    constexpr size_t kCapacity = 1 << 16;
    std::vector<unsigned char> buffer(kCapacity);
    std::vector<char> acks(kCapacity / 12 * 8 + 8);
    size_t have = 0;
    long long received = 0;
    e2e::ReceiverMeasurement measurement;
    std::vector<uint64_t> latencies;

    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        latencies.reserve(size_t(paced ? expected : 0));
        measurement.announceReady();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, [] { QCoreApplication::exit(1); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        bool finished = false;
        for (;;) {
            const qint64 n = socket.read(reinterpret_cast<char*>(buffer.data()) + have,
                                         qint64(kCapacity - have));
            if (n <= 0) {
                break;
            }
            have += size_t(n);
            size_t at = 0;
            char* ack = acks.data();
            while (have - at >= 4) {
                const size_t length = size_t(e2e::getLe(&buffer[at], 4));
                if (length < 8 || length > kCapacity - 4) {
                    QCoreApplication::exit(1);
                    return;
                }
                if (have - at - 4 < length) {
                    break;
                }
                const unsigned char* frame = &buffer[at + 4];
                std::memcpy(ack, frame, 8);
                ack += 8;
                ++received;
                if (paced && length - 8 >= size_t(e2e::kTimeTailOffset)) {
                    latencies.push_back(e2e::monotonicNs() -
                                        e2e::getLe(frame + length - e2e::kTimeTailOffset, 8));
                }
                if (received == expected) {
                    finished = true;
                }
                at += 4 + length;
            }
            if (at > 0) {
                std::memmove(buffer.data(), buffer.data() + at, have - at);
                have -= at;
            }
            if (ack != acks.data()) {
                socket.write(acks.data(), qint64(ack - acks.data()));
            }
        }
        if (finished) {
            measurement.printDone(latencies);
            // The driver ends the process once every acknowledgement is in.
        }
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: e2e_floor <port> <pushes> [paced]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const quint16 port = quint16(std::atoi(argv[1]));
    const long long expected = std::atoll(argv[2]);
    const bool paced = argc > 3;
    if (qEnvironmentVariableIntValue("E2E_FLOOR_PREFIXED") == 1) {
        return runPrefixed(app, port, expected, paced);
    }

    QTcpSocket socket;
    QByteArray pending;
    bool ready = false;
    long long received = 0;
    e2e::ReceiverMeasurement measurement;
    std::vector<uint64_t> latencies;
    std::string acks;
    constexpr uint64_t kAuthId = 1;

    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        std::string frame;
        e2e::appendFrame(frame, e2e::kAuthType, kAuthId, std::string("auth"));
        socket.write(frame.data(), qint64(frame.size()));
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, [] { QCoreApplication::exit(1); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        pending += socket.readAll();
        const auto* data = reinterpret_cast<const unsigned char*>(pending.constData());
        const int size = pending.size();
        int at = 0;
        acks.clear();
        bool finished = false;
        while (size - at >= e2e::kHeaderLength) {
            const unsigned char* frame = data + at;
            if (e2e::getLe(frame, 4) != e2e::kMagic) {
                QCoreApplication::exit(1);
                return;
            }
            const int headerLength = int(e2e::getLe(frame + 6, 2));
            const long long bodyLength = (long long)e2e::getLe(frame + 8, 4);
            if (size - at < headerLength + bodyLength) {
                break;
            }
            const uint32_t type = uint32_t(e2e::getLe(frame + 12, 4));
            const uint64_t msgId = e2e::getLe(frame + 16, 8);
            at += headerLength + int(bodyLength);
            if (type == e2e::kAckType && msgId == kAuthId) {
                ready = true;
                measurement.announceReady();
                latencies.reserve(size_t(paced ? expected : 0));
                continue;
            }
            e2e::appendFrame(acks, e2e::kAckType, msgId, std::string());
            ++received;
            if (paced && bodyLength >= e2e::kTimeTailOffset) {
                const unsigned char* body = frame + headerLength;
                latencies.push_back(e2e::monotonicNs() -
                                    e2e::getLe(body + bodyLength - e2e::kTimeTailOffset, 8));
            }
            if (ready && received == expected) {
                finished = true;
            }
        }
        pending.remove(0, at);
        if (!acks.empty()) {
            socket.write(acks.data(), qint64(acks.size()));
        }
        if (finished) {
            measurement.printDone(latencies);
            // The driver ends the process once every acknowledgement is in.
        }
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
    return app.exec();
}
