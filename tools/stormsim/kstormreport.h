// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the simulator writes for a scenario: one CSV time series per run, a
// gnuplot script drawing the runs side by side into a PNG, and a summary
// table in markdown.

#include "kstormscenario.h"
#include "kstormseries.h"

#include <QList>
#include <QString>
#include <QtGlobal>

namespace cloud_notify {
namespace stormsim {

class KStormReport
{
public:
    // The figures of one run.
    struct Summary
    {
        QString variant;
        int peakLogin = 0;
        int p99Login = 0;
        int peakConnects = 0;
        int p99Connects = 0;
        // Seconds from the disruption until 99 % of the fleet is online
        // after the last outage or brake ended; -1 when not within the run.
        int secondsTo99 = -1;
        qint64 loginRefused = 0;
        qint64 loginFailed = 0;
        qint64 loginRequests = 0;
        qint64 connects = 0;
    };

    static Summary summarize(const KStormScenario& scenario, const KStormSeries& series);

    // The CSV text of a run: one line per second.
    static QByteArray csv(const KStormSeries& series);
    // The gnuplot script drawing the runs' CSV files (named by csvName) into
    // `pngName`, both relative to the script's folder.
    static QByteArray gnuplotScript(const KStormScenario& scenario, const QList<KStormSeries>& runs,
                                    const QString& pngName);
    static QString csvName(const KStormScenario& scenario, const KStormSeries& series);
    // The markdown table rows of a scenario's runs, after the header row.
    static QString tableHeader();
    static QString tableRows(const KStormScenario& scenario, const QList<Summary>& summaries);

    // Writes the CSV files, the script and the summary into `dir`, and runs
    // gnuplot there when it is installed. False with `error` set when a file
    // cannot be written.
    static bool write(const QString& dir, const KStormScenario& scenario,
                      const QList<KStormSeries>& runs, bool runGnuplot, QString* error);
};

} // namespace stormsim
} // namespace cloud_notify
