// SPDX-License-Identifier: Apache-2.0
// Cost of a statistics record that the sampling draw rejects (the default
// rate 0), next to an empty function call that the compiler may not inline.
// Channels make these calls for every pushed message and acknowledgement.

#include "report/infocollector.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMap>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// The attribute alone is not enough: a call without side effects may still be dropped, so the body
// hands the pointer to DoNotOptimize to keep each call in the loop.
__attribute__((noinline)) void emptyCall(int* value)
{
    benchmark::DoNotOptimize(value);
}

// Built once before the timed loop, so the cost of making these strings stays out of the result.
struct Inputs
{
    QString host = QStringLiteral("10.0.0.1:443");
    QString userId = QStringLiteral("123456789");
    QString userType = QStringLiteral("10");
    QString linkType = QStringLiteral("tcp");
    QString text = QStringLiteral("42");
};

void BM_EmptyCall(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state) {
        emptyCall(&value);
    }
}
BENCHMARK(BM_EmptyCall);

// The collector is looked up before the loop, so the time covers the call itself plus the two
// temporary strings made for it in each pass.
void BM_RejectedSendEvent(benchmark::State& state)
{
    cloud_notify::InfoCollector* collector = cloud_notify::InfoCollector::instance();
    const Inputs in;
    quint64 msgId = 1;
    for (auto _ : state) {
        collector->sendEvent(cloud_notify::protocol::StatusAuthenticated, 0, 3, in.host, in.userId,
                             in.userType, in.linkType, 2049, 4, QStringLiteral("msgPush"), in.text,
                             QString());
        benchmark::DoNotOptimize(++msgId);
    }
}
BENCHMARK(BM_RejectedSendEvent);

void BM_RejectedSendAck(benchmark::State& state)
{
    cloud_notify::InfoCollector* collector = cloud_notify::InfoCollector::instance();
    const Inputs in;
    quint64 msgId = 1;
    for (auto _ : state) {
        // The id grows with each pass, so no two calls carry the same one; the first sends 2.
        collector->sendAck(++msgId, 2049, in.userId, in.userType, 1, in.linkType);
    }
}
BENCHMARK(BM_RejectedSendAck);

// Keeps the per-iteration real time of each benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Aggregates such as mean or median are left out, and a run without iterations would
            // divide by zero.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // The accumulated time is in seconds over all iterations: 0.5 s over 100000000
                // iterations gives 5 ns. A later run of the same name replaces the earlier value.
                m_ns[QString::fromStdString(run.benchmark_name())] =
                    run.real_accumulated_time * 1e9 / double(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Gives 0 for a benchmark that has no stored run, for example one left out by a filter; main
    // relies on this to skip its summary line.
    double ns(const char* name) const { return m_ns.value(QString::fromLatin1(name), 0.0); }

private:
    QMap<QString, double> m_ns;
};

} // namespace

int main(int argc, char** argv)
{
    // Settings and identity files go to a throw-away place, never the user's.
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    // setPath works per format and scope and only on QSettings objects created afterwards, so all
    // four calls come before the collector is first used.
    for (QSettings::Format format : {QSettings::IniFormat, QSettings::NativeFormat}) {
        QSettings::setPath(format, QSettings::UserScope, dir.path());
        QSettings::setPath(format, QSettings::SystemScope, dir.path());
    }
    QCoreApplication app(argc, argv);
    // At any other rate some records could pass the draw, and the figures would mix rejected with
    // accepted ones.
    if (cloud_notify::InfoCollector::instance()->sampleRate() != 0) {
        std::fprintf(stderr, "sampling rate is not 0\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double empty = reporter.ns("BM_EmptyCall");
    for (const char* name : {"BM_RejectedSendEvent", "BM_RejectedSendAck"}) {
        const double rejected = reporter.ns(name);
        // Both times must be present, which also keeps the ratio from dividing by zero: 6 ns
        // against 1.5 ns prints 4.0 x.
        if (rejected > 0 && empty > 0) {
            std::printf("%s: %.2f ns per rejected record, %.1f x an empty call (%.2f ns)\n", name,
                        rejected, rejected / empty, empty);
        }
    }
    return 0;
}
