// SPDX-License-Identifier: Apache-2.0
// Micro-benchmarks of the window of delivered pushes, the look-up every
// received push makes: new ids counting up (each one recorded, the oldest
// giving way once the ring is full) and repeats of ids in the window, with
// bodies of a typical and of a large push. Neither allocates per push.

#include "channel/kdeliveredwindow.h"

#include <QByteArray>

#include <benchmark/benchmark.h>

using cloud_notify::KDeliveredWindow;

namespace {

void BM_NewPushes(benchmark::State& state)
{
    KDeliveredWindow window(KDeliveredWindow::MaxCapacity, 600000);
    const QByteArray body(int(state.range(0)), 'p');
    quint64 id = Q_UINT64_C(0x100000000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(window.isRepeatAt(id++, body, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewPushes)->Arg(64)->Arg(4096);

void BM_RepeatedPushes(benchmark::State& state)
{
    KDeliveredWindow window(KDeliveredWindow::MaxCapacity, 600000);
    const QByteArray body(int(state.range(0)), 'p');
    const quint64 first = Q_UINT64_C(0x100000000);
    for (quint64 i = 0; i < quint64(KDeliveredWindow::MaxCapacity); ++i) {
        window.isRepeatAt(first + i, body, 0);
    }
    quint64 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            window.isRepeatAt(first + (i++ % KDeliveredWindow::MaxCapacity), body, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatedPushes)->Arg(64)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
