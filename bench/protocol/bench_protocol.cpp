// SPDX-License-Identifier: Apache-2.0
// Micro-benchmarks of the wire protocol: cutting a TCP stream into frames (next
// to a plain memcpy of the same bytes in the same reads), decoding pushed
// EventPayload bodies, and a single large frame arriving in small reads. The
// ratios are printed after the table.

#include "protocol/eventpayload_types.h"
#include "protocol/kframereceivebuffer.h"
#include "protocol/payloadcodec.h"
#include "protocol/thriftserialization.h"

#include "host/klumcloudsettings.h"

#include <QList>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using cloud_notify::protocol::KFrameReceiveBuffer;
using cloud_notify::protocol::Message;

namespace {
// The secure format: the longer header of the two.
constexpr auto kFormat = cloud_notify::protocol::FrameFormat::Secure;
} // namespace

namespace {

constexpr int kReadSize = 4096;
constexpr int kStreamSize = 4 * 1024 * 1024;

// A stream of frames with bodies of the given size, about kStreamSize bytes
// long, as the 4 KiB reads a socket would deliver.
struct Stream
{
    QList<QByteArray> reads;
    qint64 bytes = 0;
    int frames = 0;
};

QList<QByteArray> cut(const QByteArray& stream)
{
    QList<QByteArray> reads;
    for (int at = 0; at < stream.size(); at += kReadSize) {
        reads << stream.mid(at, kReadSize);
    }
    return reads;
}

Stream makeStream(int bodySize)
{
    Stream s;
    QByteArray stream;
    const QByteArray body(bodySize, 'b');
    quint64 id = 0;
    while (stream.size() < kStreamSize) {
        Message(kFormat, 4000, ++id, body).serialize(stream);
        ++s.frames;
    }
    s.bytes = stream.size();
    s.reads = cut(stream);
    return s;
}

void BM_CutFrames(benchmark::State& state)
{
    const Stream stream = makeStream(int(state.range(0)));
    qint64 frames = 0;
    for (auto _ : state) {
        KFrameReceiveBuffer buffer(kFormat);
        buffer.setFrameHandler([&frames](Message& frame, int) {
            benchmark::DoNotOptimize(frame.m_body.constData());
            ++frames;
        });
        for (const QByteArray& read : stream.reads) {
            buffer.receive(read);
        }
    }
    if (frames != qint64(stream.frames) * state.iterations()) {
        state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(state.iterations() * stream.bytes);
    state.SetItemsProcessed(state.iterations() * stream.frames);
}

// The floor: the same bytes in the same reads, copied once into one buffer.
void BM_Memcpy(benchmark::State& state)
{
    const Stream stream = makeStream(int(state.range(0)));
    std::vector<char> target(size_t(stream.bytes));
    for (auto _ : state) {
        char* at = target.data();
        for (const QByteArray& read : stream.reads) {
            std::memcpy(at, read.constData(), size_t(read.size()));
            at += read.size();
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * stream.bytes);
}

// One frame of the given body size in 4 KiB reads: time must grow linearly.
void BM_LargeFrame(benchmark::State& state)
{
    QByteArray stream;
    Message(kFormat, 4000, 1, QByteArray(int(state.range(0)), 'L')).serialize(stream);
    const QList<QByteArray> reads = cut(stream);
    qint64 frames = 0;
    for (auto _ : state) {
        KFrameReceiveBuffer buffer(kFormat);
        buffer.setFrameHandler([&frames](Message& frame, int) {
            benchmark::DoNotOptimize(frame.m_body.constData());
            ++frames;
        });
        for (const QByteArray& read : reads) {
            buffer.receive(read);
        }
    }
    if (frames != state.iterations()) {
        state.SkipWithError("frame lost");
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}

// The floor for BM_LargeFrame: the same reads copied into one buffer.
void BM_LargeMemcpy(benchmark::State& state)
{
    QByteArray stream;
    Message(kFormat, 4000, 1, QByteArray(int(state.range(0)), 'L')).serialize(stream);
    const QList<QByteArray> reads = cut(stream);
    std::vector<char> target(size_t(stream.size()));
    for (auto _ : state) {
        char* at = target.data();
        for (const QByteArray& read : reads) {
            std::memcpy(at, read.constData(), size_t(read.size()));
            at += read.size();
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}

void BM_EventPayloadDecode(benchmark::State& state)
{
    cloudnotify::proto::clouddisk::EventPayload payload;
    payload.header = {{"event_type", "file_update"}, {"revision", "1234567"}};
    payload.event_data.assign(size_t(state.range(0)), 'd');
    const QByteArray body = cloud_notify::protocol::serializeThriftStruct(payload);
    for (auto _ : state) {
        cloud_notify::protocol::MessageItem item;
        if (!cloud_notify::protocol::parseEventPayload(body, item)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(item.data.constData());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * body.size());
}

BENCHMARK(BM_CutFrames)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeFrame)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeMemcpy)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventPayloadDecode)->Arg(0)->Arg(256)->Arg(4096);

// Keeps the real time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\n");
        for (const char* size : {"64", "1024", "16384"}) {
            const double cutting = time(std::string("BM_CutFrames/") + size);
            const double copying = time(std::string("BM_Memcpy/") + size);
            if (cutting > 0 && copying > 0) {
                std::printf("frame cutting, %5s B bodies: %.2f of memcpy bandwidth\n", size,
                            copying / cutting);
            }
        }
        for (const char* size : {"1048576", "4194304", "16777216"}) {
            const double cutting = time(std::string("BM_LargeFrame/") + size);
            const double copying = time(std::string("BM_LargeMemcpy/") + size);
            if (cutting > 0 && copying > 0) {
                std::printf("one frame, %8s B body in 4 KiB reads: %.2f of memcpy bandwidth\n",
                            size, copying / cutting);
            }
        }
        const double small = time("BM_LargeFrame/4194304");
        const double large = time("BM_LargeFrame/16777216");
        if (small > 0 && large > 0) {
            std::printf("16 MiB frame / 4 MiB frame time: %.2f (linear: 4.00)\n", large / small);
        }
    }

private:
    double time(const std::string& name) const
    {
        const auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    // Keep freed memory in the process: otherwise glibc hands blocks of 16 MiB
    // and more back to the kernel after every iteration, and the first touch
    // of the fresh pages in the next one costs more than the copies measured.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    // Settings from an empty directory: defaults only, logging at errors.
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, settingsDir.path());
    {
        KLUMCloudSettings settings;
        settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"), 0);
        settings.sync();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
