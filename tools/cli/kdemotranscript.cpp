// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kdemotranscript.h"

#include <QTextStream>

namespace cloud_notify::cli {

namespace {
// The actor name is padded to this width but not cut, so a longer name pushes its text to the
// right of the column.
constexpr int kWhoWidth = 7;
// Text after the time and actor columns, so that lines stay within 100.
constexpr int kTextWidth = 83;
// The time takes 9 characters, as in "[ 1.23s] ", the padded actor 7 and the space after it 1,
// which makes these 17. Change it together with kWhoWidth.
const QString kIndent = QStringLiteral("                 "); // under the text column
} // namespace

KDemoTranscript::KDemoTranscript(QTextStream& out) : m_out(out)
{
    // Every time in the transcript, in say(), step() and summary(), counts from the construction
    // of this object.
    m_clock.start();
}

void KDemoTranscript::heading(const QString& text)
{
    m_out << '\n' << text << '\n' << QString(text.size(), QLatin1Char('-')) << '\n';
    m_out.flush();
}

// Breaks text at spaces into lines of at most `width` characters; a word
// longer than that (a JSON answer) keeps a line of its own.
QStringList KDemoTranscript::wrap(const QString& text, int width)
{
    // Leading spaces (indented JSON) are kept on every piece.
    int indent = 0;
    while (indent < text.size() && text.at(indent) == QLatin1Char(' ')) {
        ++indent;
    }
    const QString prefix = text.left(indent);
    QStringList lines;
    QString line;
    const QStringList words = text.mid(indent).split(QLatin1Char(' '));
    for (const QString& word : words) {
        // With width 10, "alpha beta gamma" keeps "alpha beta" together, as 5 + 1 + 4 is not above
        // 10, and then breaks, as 10 + 1 + 5 is. The empty-line test keeps an overlong word from
        // leaving a blank line before it.
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            lines.append(prefix + line);
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // Appended even when empty, so the result has at least one line for any text; say() takes
    // lines.first() unchecked and needs that.
    lines.append(prefix + line);
    return lines;
}

void KDemoTranscript::say(const QString& who, const QString& text)
{
    const QStringList lines = wrap(text, kTextWidth);
    m_out << QStringLiteral("[%1s] ").arg(seconds(), 5, 'f', 2) << who.leftJustified(kWhoWidth)
          << ' ' << lines.first() << '\n';
    for (int i = 1; i < lines.size(); ++i) {
        m_out << kIndent << "  " << lines.at(i) << '\n';
    }
    m_out.flush();
}

void KDemoTranscript::more(const QString& text)
{
    const QStringList lines = wrap(text, kTextWidth);
    for (const QString& line : lines) {
        m_out << kIndent << line << '\n';
    }
    m_out.flush();
}

bool KDemoTranscript::step(const QString& name, bool ok, const QString& failure)
{
    // Recorded before it is printed, so that m_steps.size() below is already this step's number,
    // counting from 1.
    m_steps.append(Step{name, ok, seconds()});
    m_out << kIndent << (ok ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) << m_steps.size()
          << ". " << name;
    if (!ok && !failure.isEmpty()) {
        m_out << " -- " << failure;
    }
    m_out << '\n';
    m_out.flush();
    return ok;
}

int KDemoTranscript::failures() const
{
    int count = 0;
    for (const Step& step : m_steps) {
        count += step.ok ? 0 : 1;
    }
    return count;
}

bool KDemoTranscript::summary()
{
    // The length of the heading "step", so that the column also fits its title when every name is
    // shorter.
    int width = 4;
    for (const Step& step : qAsConst(m_steps)) {
        width = qMax(width, step.name.size());
    }
    m_out << '\n'
          << "Summary\n"
          << QStringLiteral("  %1  %2  %3  %4\n")
                 .arg(QStringLiteral("#"), 2)
                 .arg(QStringLiteral("step").leftJustified(width))
                 .arg(QStringLiteral("at"), 6)
                 .arg(QStringLiteral("result"));
    for (int i = 0; i < m_steps.size(); ++i) {
        const Step& step = m_steps.at(i);
        m_out << QStringLiteral("  %1  %2  %3  %4\n")
                     .arg(i + 1, 2)
                     .arg(step.name.leftJustified(width))
                     .arg(QStringLiteral("%1s").arg(step.at, 0, 'f', 1), 6)
                     .arg(step.ok ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    }
    const int failed = failures();
    if (failed == 0) {
        m_out << QStringLiteral("\nAll %1 steps passed in %2 s.\n")
                     .arg(m_steps.size())
                     .arg(seconds(), 0, 'f', 1);
    } else {
        m_out << QStringLiteral("\n%1 of %2 steps FAILED (%3 s).\n")
                     .arg(failed)
                     .arg(m_steps.size())
                     .arg(seconds(), 0, 'f', 1);
    }
    m_out.flush();
    // A story that checked nothing does not count as passed: with no steps there are no failures,
    // yet the result is false.
    return failed == 0 && !m_steps.isEmpty();
}

} // namespace cloud_notify::cli
