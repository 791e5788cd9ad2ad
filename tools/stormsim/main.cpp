// SPDX-License-Identifier: Apache-2.0
// cloudnotify-stormsim: a reconnect storm of a fleet of clients that follow
// the library's own back-off policies, in virtual time.
//
//   cloudnotify-stormsim --scenario FILE [--clients N] [--seed S]
//                        [--set key=value ...] [--variant connect-reset|auth-reset|both]
//                        [--no-plot] --out DIR

#include "kstormreport.h"
#include "kstormscenario.h"
#include "kstormsimulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

using cloud_notify::stormsim::KStormReport;
using cloud_notify::stormsim::KStormScenario;
using cloud_notify::stormsim::KStormSeries;
using cloud_notify::stormsim::KStormSimulator;

namespace {

// The peak resident set of this process in KiB (0 when unknown).
qint64 peakRssKiB()
{
    // Linux only: where this file can't be opened the result is 0, and the report line then shows
    // a peak of 0.0 MiB.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // Files under /proc report a size of 0, so the text is read in one go and split, instead of
    // looping until the end of the file.
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("VmHWM:")) {
            // For "VmHWM:", a tab and "51200 kB", mid(6) cuts the label, trimmed() the padding,
            // and the first word gives 51200. Text that isn't a number gives 0.
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

const char* const kUsage = "usage: cloudnotify-stormsim --scenario FILE [--clients N] [--seed S]\n"
                           "                            [--set key=value ...] [--variant "
                           "connect-reset|auth-reset|both]\n"
                           "                            [--no-plot] --out DIR\n";

// Returns the exit code, so that main can end with `return usage(...)`: 2 for bad input, against 1
// when writing the results fails.
int usage(const QString& message)
{
    QTextStream err(stderr);
    if (!message.isEmpty()) {
        err << "cloudnotify-stormsim: " << message << '\n';
    }
    err << kUsage;
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString scenarioFile;
    QString outDir;
    QString variant = QStringLiteral("both");
    QStringList sets;
    // Kept as text, so that KStormScenario::set parses it and words the error, as it does for a
    // --set pair.
    QString clients;
    quint32 seed = 1;
    bool plot = true;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        // An option that needs a value but comes last fails its test and ends in the final else: a
        // trailing "--seed" is reported as an unknown argument.
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--scenario") && hasValue) {
            scenarioFile = args.at(++i);
        } else if (a == QLatin1String("--out") && hasValue) {
            outDir = args.at(++i);
        } else if (a == QLatin1String("--clients") && hasValue) {
            clients = args.at(++i);
        } else if (a == QLatin1String("--seed") && hasValue) {
            bool ok = false;
            // Decimal from 0 to 4294967295; "-1" or "abc" clears ok.
            seed = args.at(++i).toUInt(&ok);
            if (!ok) {
                return usage(QStringLiteral("bad seed"));
            }
        } else if (a == QLatin1String("--set") && hasValue) {
            sets.append(args.at(++i));
        } else if (a == QLatin1String("--variant") && hasValue) {
            variant = args.at(++i);
        } else if (a == QLatin1String("--no-plot")) {
            plot = false;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            QTextStream(stdout) << kUsage;
            return 0;
        } else {
            return usage(QStringLiteral("unknown argument %1").arg(a));
        }
    }
    if (scenarioFile.isEmpty() || outDir.isEmpty()) {
        return usage(QStringLiteral("--scenario and --out are needed"));
    }
    QFile file(scenarioFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return usage(QStringLiteral("cannot read %1").arg(scenarioFile));
    }
    KStormScenario scenario;
    scenario.name = QFileInfo(scenarioFile).completeBaseName();
    QString error;
    if (!scenario.load(file.readAll(), &error)) {
        return usage(QStringLiteral("%1: %2").arg(scenarioFile, error));
    }
    // Overrides must follow load(), so that they act on the values of the file. --clients goes
    // first, then the --set pairs in the order given.
    if (!clients.isEmpty() && !scenario.set(QStringLiteral("clients"), clients, &error)) {
        return usage(error);
    }
    for (const QString& pair : sets) {
        const int eq = pair.indexOf(QLatin1Char('='));
        // Below 1 covers both no '=' (-1) and an empty key (0). Only the first '=' splits: "a=b=c"
        // gives key "a" and value "b=c".
        if (eq < 1 || !scenario.set(pair.left(eq), pair.mid(eq + 1), &error)) {
            return usage(eq < 1 ? QStringLiteral("--set wants key=value") : error);
        }
    }
    QList<KStormSimulator::Variant> variants;
    // Two separate tests, not an else-if, because "both" has to pass each of them; the
    // connect-reset run then comes first.
    if (variant == QLatin1String("connect-reset") || variant == QLatin1String("both")) {
        variants.append(KStormSimulator::Variant::ResetOnConnect);
    }
    if (variant == QLatin1String("auth-reset") || variant == QLatin1String("both")) {
        variants.append(KStormSimulator::Variant::ResetOnAuth);
    }
    if (variants.isEmpty()) {
        return usage(QStringLiteral("bad variant %1").arg(variant));
    }

    QTextStream out(stdout);
    // The simulator keeps its own copy of the scenario, so every override has to be applied before
    // this line.
    const KStormSimulator simulator(scenario);
    QList<KStormSeries> runs;
    QList<KStormReport::Summary> summaries;
    for (KStormSimulator::Variant v : variants) {
        QElapsedTimer timer;
        timer.start();
        // Each variant gets the same seed and so starts from the same random state.
        runs.append(simulator.run(v, seed));
        // Taken before summarize(), so that the time printed is that of the simulation alone.
        const qint64 ms = timer.elapsed();
        summaries.append(KStormReport::summarize(scenario, runs.last()));
        // The peak belongs to the whole process and never falls, so the figure of a second run
        // includes what the first one needed.
        out << scenario.name << ' ' << KStormSimulator::variantName(v) << ": " << scenario.clients
            << " clients, " << runs.last().events << " events, "
            << QString::number(ms / 1000.0, 'f', 2) << " s, peak RSS "
            << QString::number(peakRssKiB() / 1024.0, 'f', 1) << " MiB\n";
        // Shows this line before the next run, which may take long.
        out.flush();
    }
    // Without gnuplot the program only warns and goes on; `plot` stays true for write().
    if (plot && QStandardPaths::findExecutable(QStringLiteral("gnuplot")).isEmpty()) {
        QTextStream(stderr) << "cloudnotify-stormsim: gnuplot is not installed, so no chart is "
                               "drawn (the CSV files, the summary and the gnuplot script are "
                               "written); install it with: apt-get install gnuplot-nox\n";
    }
    // The table is printed only once the files are written; after a failure stdout holds just the
    // lines of the runs.
    if (!KStormReport::write(outDir, scenario, runs, plot, &error)) {
        QTextStream(stderr) << "cloudnotify-stormsim: " << error << '\n';
        return 1;
    }
    out << KStormReport::tableHeader() << KStormReport::tableRows(scenario, summaries);
    return 0;
}
