// SPDX-License-Identifier: Apache-2.0
#include "kstormreport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace cloud_notify {
namespace stormsim {
namespace {

// The value that 99 % of the seconds from `from` on do not exceed.
int percentile99(const QVector<qint32>& values, int from)
{
    // The copy leaves the series in time order while the values are sorted. Clamping the start
    // keeps the iterator in range when the disruption lies beyond the last recorded second; the
    // copy is then empty and the result 0.
    std::vector<qint32> sorted(values.begin() + std::min<qsizetype>(from, values.size()),
                               values.end());
    if (sorted.empty()) {
        return 0;
    }
    std::sort(sorted.begin(), sorted.end());
    // The product is truncated to an index: 250 seconds give 247.5, so index 247, the third
    // highest value. The lower bound of the two keeps the index inside the vector.
    const size_t index = std::min(sorted.size() - 1, size_t(double(sorted.size()) * 0.99));
    return sorted[index];
}

qint64 sum(const QVector<qint32>& values)
{
    // The total is 64 bits wide because per-second counts of a large fleet, added over a long run,
    // can exceed 32 bits.
    qint64 total = 0;
    for (qint32 v : values) {
        total += v;
    }
    return total;
}

QString duration(int seconds)
{
    // Negative is the -1 that secondsTo99 keeps when summarize finds no second that qualifies.
    if (seconds < 0) {
        return QStringLiteral("not within the run");
    }
    // For example, 90 becomes "90 s (1.5 min)".
    return QStringLiteral("%1 s (%2 min)").arg(seconds).arg(seconds / 60.0, 0, 'f', 1);
}

} // namespace

// Peaks and totals cover the whole run, while the 99th percentiles start at the disruption, so
// that a calm lead-in does not pull them down.
KStormReport::Summary KStormReport::summarize(const KStormScenario& scenario,
                                              const KStormSeries& series)
{
    Summary summary;
    summary.variant = series.variant;
    const int from = int(scenario.disruptionMs / 1000);
    // max_element returns the end iterator for an empty series, which must not be dereferenced,
    // hence the check.
    const auto peak = [](const QVector<qint32>& v) {
        return v.isEmpty() ? 0 : *std::max_element(v.begin(), v.end());
    };
    summary.peakLogin = peak(series.loginRequests);
    summary.p99Login = percentile99(series.loginRequests, from);
    summary.peakConnects = peak(series.connects);
    summary.p99Connects = percentile99(series.connects, from);
    summary.loginRefused = sum(series.loginRefused);
    summary.loginFailed = sum(series.loginFailed);
    summary.loginRequests = sum(series.loginRequests);
    summary.connects = sum(series.connects);
    // 99 % of the fleet, rounded up: 150 clients need 149, since 148 would fall short of 148.5.
    const qint64 needed = (qint64(series.clients) * 99 + 99) / 100;
    // Rounded up to the first second that starts no earlier than the end of the last disturbance:
    // 60500 ms gives 61. Without this lower limit, a fleet still online just before or between
    // outages would count as recovered.
    const int searchFrom = int((scenario.lastDisturbanceEndMs() + 999) / 1000);
    for (int s = std::max(searchFrom, from); s < series.seconds(); ++s) {
        if (series.online[s] >= needed) {
            // Second s is counted in full: with the disruption at second 60 and the level reached
            // in second 100, the result is 41.
            summary.secondsTo99 = s + 1 - from;
            break;
        }
    }
    return summary;
}

QByteArray KStormReport::csv(const KStormSeries& series)
{
    // gnuplotScript addresses these columns by number, counted from 1 (answered 3, refused 4,
    // connects 7, online 9), so a column added or moved here changes the charts too.
    QByteArray out = "second,login_requests,login_answered,login_refused,login_failed,"
                     "cdn_checks,connects,connects_accepted,online\n";
    for (int s = 0; s < series.seconds(); ++s) {
        out += QByteArray::number(s) + ',' + QByteArray::number(series.loginRequests[s]) + ',' +
               QByteArray::number(series.loginAnswered[s]) + ',' +
               QByteArray::number(series.loginRefused[s]) + ',' +
               QByteArray::number(series.loginFailed[s]) + ',' +
               QByteArray::number(series.cdnChecks[s]) + ',' +
               QByteArray::number(series.connects[s]) + ',' +
               QByteArray::number(series.connectsAccepted[s]) + ',' +
               QByteArray::number(series.online[s]) + '\n';
    }
    return out;
}

// Both write and gnuplotScript take the name from here, which keeps the script pointing at the
// files saved. Runs of one scenario need distinct variants, or they share a file name.
QString KStormReport::csvName(const KStormScenario& scenario, const KStormSeries& series)
{
    return scenario.name + QLatin1Char('-') + series.variant + QStringLiteral(".csv");
}

QByteArray KStormReport::gnuplotScript(const KStormScenario& scenario,
                                       const QList<KStormSeries>& runs, const QString& pngName)
{
    QString script;
    script += QStringLiteral("# %1, %2 clients\n").arg(scenario.name).arg(scenario.clients);
    script += QStringLiteral("set terminal pngcairo size 1100,1000 font \",10\"\n"
                             "set output '%1'\n"
                             "set datafile separator ','\n"
                             "set key outside right top\n"
                             "set grid\n"
                             "set xlabel 'minutes'\n"
                             "set multiplot layout 3,1 title \"%2 (%3 clients)\"\n")
                  .arg(pngName, scenario.title.isEmpty() ? scenario.name : scenario.title)
                  .arg(scenario.clients);
    // The charts end a tenth after the last second anything happened.
    int last = 0;
    // Each run is scanned from its end back to the latest active second found so far, so `last`
    // ends as the maximum over the runs. A change in the online count is activity too.
    for (const KStormSeries& run : runs) {
        for (int s = run.seconds() - 1; s > last; --s) {
            if (run.loginRequests[s] != 0 || run.connects[s] != 0 || run.cdnChecks[s] != 0 ||
                (s > 0 && run.online[s] != run.online[s - 1])) {
                last = s;
                break;
            }
        }
    }
    // A last active second of 1000 gives (1100 + 60) / 60 = 19.3, so the axis ends at 20 minutes.
    // It is never shorter than one minute.
    const double endMinutes = std::max(1.0, std::ceil((last * 1.1 + 60) / 60.0));
    script += QStringLiteral("set xrange [0:%1]\n").arg(endMinutes);
    const QStringList colours = {QStringLiteral("#c0392b"), QStringLiteral("#2471a3")};
    const auto plot = [&](const QString& ylabel, const QList<QPair<int, QString>>& columns) {
        script += QStringLiteral("set ylabel '%1'\nplot ").arg(ylabel);
        QStringList parts;
        // Colour tells the runs apart and dash type the columns; the first run is drawn thicker.
        // The colours repeat from the third run on.
        for (int r = 0; r < runs.size(); ++r) {
            for (int c = 0; c < columns.size(); ++c) {
                // "every ::1" skips the CSV's header line, and dividing column 1 by 60 turns
                // seconds into the minutes of the x axis.
                parts.append(QStringLiteral("'%1' every ::1 using ($1/60):%2 with lines lw %3 "
                                            "dt %4 lc rgb '%5' title '%6 %7'")
                                 .arg(csvName(scenario, runs.at(r)))
                                 .arg(columns.at(c).first)
                                 .arg(r == 0 ? 2 : 1)
                                 .arg(c + 1)
                                 .arg(colours.at(r % colours.size()), runs.at(r).variant,
                                      columns.at(c).second));
            }
        }
        // The backslash before each line break makes gnuplot read all curves as one plot command.
        script += parts.join(QStringLiteral(", \\\n     ")) + QLatin1Char('\n');
    };
    // The three plot calls fill the three rows of the multiplot layout from top to bottom; another
    // chart needs a larger layout as well.
    plot(QStringLiteral("login requests/s"),
         {{3, QStringLiteral("answered")}, {4, QStringLiteral("refused")}});
    plot(QStringLiteral("connects/s"), {{7, QStringLiteral("attempts")}});
    plot(QStringLiteral("clients online"), {{9, QStringLiteral("online")}});
    script += QStringLiteral("unset multiplot\n");
    return script.toUtf8();
}

QString KStormReport::tableHeader()
{
    return QStringLiteral("| scenario | TCP back-off | login req/s peak | p99 | connects/s peak | "
                          "p99 | until 99 % online | login requests | refused | failed |\n"
                          "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
}

// Each single arg call fills the lowest placeholder still open, so the calls have to keep the
// column order of tableHeader.
QString KStormReport::tableRows(const KStormScenario& scenario, const QList<Summary>& summaries)
{
    QString rows;
    for (const Summary& s : summaries) {
        rows += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 |\n")
                    .arg(scenario.name, s.variant)
                    .arg(s.peakLogin)
                    .arg(s.p99Login)
                    .arg(s.peakConnects)
                    .arg(s.p99Connects)
                    .arg(duration(s.secondsTo99))
                    .arg(s.loginRequests)
                    .arg(s.loginRefused)
                    .arg(s.loginFailed);
    }
    return rows;
}

bool KStormReport::write(const QString& dir, const KStormScenario& scenario,
                         const QList<KStormSeries>& runs, bool runGnuplot, QString* error)
{
    // mkpath also succeeds when the folder exists, so a repeated run overwrites its earlier files.
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot make %1").arg(dir);
        return false;
    }
    // A short write counts as a failure just as a failed open does. The first failure ends write,
    // and files saved before it stay in place.
    const auto save = [&](const QString& name, const QByteArray& data) {
        QFile file(QDir(dir).filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(data) != data.size()) {
            *error = QStringLiteral("cannot write %1").arg(file.fileName());
            return false;
        }
        return true;
    };
    QList<Summary> summaries;
    for (const KStormSeries& series : runs) {
        if (!save(csvName(scenario, series), csv(series))) {
            return false;
        }
        summaries.append(summarize(scenario, series));
    }
    const QString png = scenario.name + QStringLiteral(".png");
    const QString gp = scenario.name + QStringLiteral(".gp");
    // The CSV files are already saved here, and the script and summary follow before gnuplot
    // starts, since the script reads the CSV files.
    if (!save(gp, gnuplotScript(scenario, runs, png)) ||
        !save(scenario.name + QStringLiteral("-summary.md"),
              (tableHeader() + tableRows(scenario, summaries)).toUtf8())) {
        return false;
    }
    if (runGnuplot) {
        const QString gnuplot = QStandardPaths::findExecutable(QStringLiteral("gnuplot"));
        // A missing gnuplot is no error: the script stays in the folder and can be run later.
        if (!gnuplot.isEmpty()) {
            QProcess process;
            // The script names its CSV files and the PNG without a path, so gnuplot has to run
            // inside the folder.
            process.setWorkingDirectory(dir);
            process.start(gnuplot, {gp});
            // waitForFinished is also false when the program could not start, so this covers a
            // failed start, a run longer than two minutes and a nonzero exit code.
            if (!process.waitForFinished(120000) || process.exitCode() != 0) {
                *error = QStringLiteral("gnuplot failed on %1: %2")
                             .arg(gp, QString::fromLocal8Bit(process.readAllStandardError()));
                return false;
            }
        }
    }
    return true;
}

} // namespace stormsim
} // namespace cloud_notify
