// SPDX-License-Identifier: Apache-2.0
#include "childprocess.h"

#include "host/kcommonsettings.h"
#include "host/klumcloudsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>

#include <cstdio>
#include <memory>

namespace cloud_notify::test {
namespace {

// Holds both ends of a small protocol between a test and its child process. runChild() passes a
// flag, a directory and the steps as JSON on the command line, and childMain() redirects storage
// to that directory, runs the steps in order and prints one marked line, which runChild() parses.
// Environment changes are not part of the JSON: they go into the process environment and so are in
// force before childMain() begins.
const char kChildFlag[] = "--cloudnotify-child";
// Lets the parent pick the result out of anything else the child writes to standard output.
const QByteArray kResultMarker = "CHILD-RESULT:";

// Splits at the first colon, then at the first slash: "user:Org/App" gives the user scope,
// organization "Org" and application "App", while "system:Org" leaves the application empty.
// Returns null for a name it cannot resolve, which childMain() reports as a failure.
std::unique_ptr<QSettings> openStore(const QString& store)
{
    if (store == QLatin1String("cloud")) {
        return std::make_unique<KLUMCloudSettings>();
    }
    if (store == QLatin1String("common")) {
        return std::make_unique<KCommonSettings>();
    }
    const int colon = store.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        return nullptr;
    }
    const QString scopeName = store.left(colon);
    const QString name = store.mid(colon + 1);
    const int slash = name.indexOf(QLatin1Char('/'));
    const QString organization = slash < 0 ? name : name.left(slash);
    const QString application = slash < 0 ? QString() : name.mid(slash + 1);
    QSettings::Scope scope;
    if (scopeName == QLatin1String("user")) {
        scope = QSettings::UserScope;
    } else if (scopeName == QLatin1String("system")) {
        scope = QSettings::SystemScope;
    } else {
        return nullptr;
    }
    return std::make_unique<QSettings>(QSettings::NativeFormat, scope, organization, application);
}

// Has to run before any settings object is created, since QSettings::setPath() has no effect on
// existing ones.
void pointAt(const QString& dir)
{
    const QString config = dir + QStringLiteral("/config");
    const QString system = dir + QStringLiteral("/etc-xdg");
    const QString data = dir + QStringLiteral("/data");
    const QString cache = dir + QStringLiteral("/cache");
    const QString state = dir + QStringLiteral("/state");
    for (const QString& path : {config, system, data, cache, state}) {
        QDir().mkpath(path);
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    qputenv("XDG_STATE_HOME", QFile::encodeName(state));
    // The variables above do not cover the system scope, so both scopes are redirected here, for
    // each of the two formats.
    for (QSettings::Format format : {QSettings::IniFormat, QSettings::NativeFormat}) {
        QSettings::setPath(format, QSettings::UserScope, config);
        QSettings::setPath(format, QSettings::SystemScope, system);
    }
}

// The return value becomes the child's exit code. Being nonzero, it makes runChild() report an
// error that quotes the message printed here.
int fail(const QString& message)
{
    std::fprintf(stderr, "child: %s\n", message.toLocal8Bit().constData());
    return 3;
}

} // namespace

ChildSteps& ChildSteps::set(const QString& store, const QString& key, const QJsonValue& value)
{
    m_steps.append(QJsonObject{{QStringLiteral("set"), store},
                               {QStringLiteral("key"), key},
                               {QStringLiteral("value"), value}});
    return *this;
}

ChildSteps& ChildSteps::call(const QString& name, const QString& argument)
{
    m_steps.append(
        QJsonObject{{QStringLiteral("call"), name}, {QStringLiteral("argument"), argument}});
    return *this;
}

// Takes effect before the first step, wherever it stands in the chain; a later value for the same
// name replaces the earlier one.
ChildSteps& ChildSteps::env(const QString& name, const QJsonValue& value)
{
    m_environment.insert(name, value);
    return *this;
}

ChildResult runChild(const QString& dir, const ChildSteps& steps, const QString& program,
                     const QString& workingDir, int timeoutMs)
{
    ChildResult result;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Starts from the parent's environment, so variables not named in the steps are inherited.
    // Values should be JSON strings, as toString() turns a number into an empty string.
    for (auto it = steps.environment().constBegin(); it != steps.environment().constEnd(); ++it) {
        if (it.value().isNull()) {
            environment.remove(it.key());
        } else {
            environment.insert(it.key(), it.value().toString());
        }
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingDir.isEmpty()) {
        process.setWorkingDirectory(workingDir);
    }
    const QString executable =
        program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
    process.start(executable,
                  {QLatin1String(kChildFlag), dir,
                   QString::fromUtf8(QJsonDocument(steps.steps()).toJson(QJsonDocument::Compact))});
    if (!process.waitForStarted(timeoutMs)) {
        result.error = QStringLiteral("child did not start: ") + process.errorString();
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // kill() does not wait for the process to end; this short wait lets it do so before the
        // QProcess is destroyed.
        process.waitForFinished(1000);
        result.error = QStringLiteral("child timed out");
        return result;
    }
    result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    QByteArray payload;
    // If several lines carry the marker, the last one wins.
    for (const QByteArray& line : lines) {
        if (line.startsWith(kResultMarker)) {
            payload = line.mid(kResultMarker.size());
        }
    }
    // Checked before the payload is parsed, so a child that printed a result and then crashed
    // still counts as failed.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        result.error = QStringLiteral("child exit code %1:\n%2")
                           .arg(process.exitCode())
                           .arg(result.standardError);
        return result;
    }
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    // Without a marked line the payload is empty and parses to a null document, which ends here.
    // Steps without any call print "[]", which is an array and succeeds with no values.
    if (!document.isArray()) {
        result.error = QStringLiteral("child printed no result:\n") + result.standardError;
        return result;
    }
    for (const QJsonValue& value : document.array()) {
        result.values.append(value.toString());
    }
    result.ok = true;
    return result;
}

bool isChildRun(int argc, char** argv)
{
    // Four arguments are the program, the flag, the directory and the steps. The count is tested
    // first so that argv[1] can be read.
    return argc >= 4 && qstrcmp(argv[1], kChildFlag) == 0;
}

int childMain(int argc, char** argv, const ChildFunctions& functions)
{
    // Reads argv[2] and argv[3] unchecked, relying on isChildRun() having returned true. The
    // redirection precedes the application object, so nothing that object reads can come from the
    // user's real settings directories.
    pointAt(QFile::decodeName(argv[2]));
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(argv[3]));
    if (!document.isArray()) {
        return fail(QStringLiteral("steps are not a JSON array"));
    }
    KCoreApplication app(argc, argv);
    QJsonArray results;
    for (const QJsonValue& stepValue : document.array()) {
        const QJsonObject step = stepValue.toObject();
        if (step.contains(QLatin1String("set"))) {
            const QString store = step.value(QLatin1String("set")).toString();
            std::unique_ptr<QSettings> settings = openStore(store);
            if (!settings) {
                // A failing step ends the run at once: no result line is printed, and settings
                // written by earlier steps stay on disk.
                return fail(QStringLiteral("unknown store ") + store);
            }
            const QString key = step.value(QLatin1String("key")).toString();
            const QJsonValue value = step.value(QLatin1String("value"));
            if (value.isNull()) {
                settings->remove(key);
            } else {
                settings->setValue(key, value.toVariant());
            }
            // Each step opens its own settings object and writes it out here, so a later call
            // finds the value in the file.
            settings->sync();
        } else if (step.contains(QLatin1String("call"))) {
            const QString name = step.value(QLatin1String("call")).toString();
            const auto function = functions.constFind(name);
            if (function == functions.constEnd()) {
                return fail(QStringLiteral("unknown function ") + name);
            }
            results.append((*function)(step.value(QLatin1String("argument")).toString()));
        } else {
            return fail(QStringLiteral("unknown step"));
        }
    }
    // Compact JSON escapes line breaks inside strings, so a result holding one still fits on the
    // single line that the parent looks for.
    const QByteArray line =
        kResultMarker + QJsonDocument(results).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Standard output is a pipe here and therefore buffered; flushing hands the line over before
    // app is destroyed.
    std::fflush(stdout);
    return 0;
}

} // namespace cloud_notify::test
