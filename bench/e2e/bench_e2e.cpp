// SPDX-License-Identifier: Apache-2.0
// End-to-end benchmark of the receive path: a blaster pushes 256-byte
// EventPayload frames over loopback to a client process, which is either the
// counting host (the shared library loaded as a host loads it, counting
// sigMessageReceived) or a floor (a minimal QTcpSocket receiver that cuts
// frames and acknowledges; for UDP a plain recvmmsg/sendmmsg loop that
// acknowledges every datagram). Every figure is measured side by side in one run,
// repetitions interleaved, and printed as one table with the ratios to the
// floor.
//
//   bench_e2e [--pushes=N] [--reps=R] [--rss-pushes=N] [--paced-rate=R]
//             [--paced-pushes=N] [--idle-seconds=S] [--library=PATH]
//             [--udp-window=W] [--only=TEXT] [--baseline=PATH] [--callgrind]
//             [--baseline-cli=PATH]
//
// The UDP rows run the same host over the UDP channel against a UDP blaster
// (at most W pushes unacknowledged, 128 by default) and a login service; the
// "tcp login" row runs the TCP channel found through a login service too.
// The "segmented" UDP rows have the blaster send its pushes as segmented runs
// (UDP_SEGMENT), which a receiver that takes coalesced runs (UDP_GRO) reads
// whole, as it would a burst its NIC's receive offload coalesced.
// --library measures another build of the shared library with the same host;
// --baseline=PATH adds a "(base)" row for every library row, that build of
// the library measured in the same repetitions, and the ratios between them.
// --callgrind prints the instructions per push of each client instead (two
// runs of different length under callgrind; the difference per push).
// The "cli listen" row (with the tools built) runs `cloudnotify-cli listen`
// on the same library as a user would, its JSON lines on a pipe that the
// driver drains and counts: the run ends with the last message line.
// --baseline-cli=PATH (with --baseline) adds its "(base)" row: that build
// of cloudnotify-cli on the baseline library.

#include "e2eprotocol.h"
#include "tcpblaster.h"
#include "udpblaster.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using e2e::Transport;

// The fewest pushes a floor's run has, so that it runs long enough to time.
constexpr long long kFloorPushes = 500000;

struct Options
{
    long long pushes = 500000;
    int reps = 5;
    long long rssPushes = 2000000;
    long long pacedRate = 10000;
    long long pacedPushes = 10000;
    long long countPushes = 30000;
    int idleSeconds = 20;
    std::string library = E2E_LIBRARY_PATH;
    int udpWindow = 128;
    std::string baseline;    // --baseline=PATH: every library row again with this build
    std::string baselineCli; // --baseline-cli=PATH: the cli row again with this build of it
    std::string only;        // --only=TEXT: the floors and the rows whose name has TEXT
    bool callgrind = false;
};

struct Variant
{
    std::string name;
    bool floor = false;
    int logLevel = -1; // -1: the default (no setting)
    Transport transport = Transport::Tcp;
    bool login = false;                  // TCP: the server found through a login service
    std::string library = std::string(); // empty: --library's
    bool connectedFloor = false;         // the UDP floor with a connected socket
    bool segmented = false;              // UDP: the blaster sends segmented runs
    bool prefixed = false;               // TCP floor: length-prefixed frames, 8-byte acks
    bool cli = false;                    // cloudnotify-cli listen in place of the host
    std::string cliPath = std::string(); // empty: the one built with the bench
};

std::unique_ptr<e2e::PushBlaster> makeBlaster(const Options& options, const Variant& variant)
{
    switch (variant.transport) {
    case Transport::Tcp:
        return std::make_unique<e2e::TcpBlaster>(variant.login, variant.prefixed);
    case Transport::Udp:
        return std::make_unique<e2e::UdpBlaster>(options.udpWindow, variant.segmented);
    }
    return nullptr;
}

std::string g_workDir;

// A file that can't be opened yields an empty string, so callers parse no rows and keep their "not
// measured" value.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file before the client starts.
    std::ofstream(path) << text;
}

// The settings a client process reads: the blaster as the one push server,
// no login service, everything else at its default; or what the blaster
// prepares (the UDP channel needs a login service).
std::string clientHome(const Variant& variant, e2e::PushBlaster& blaster, int serial)
{
    const uint16_t port = blaster.port();
    const std::string home = g_workDir + "/client" + std::to_string(serial);
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/config").c_str(), 0700);
    ::mkdir((home + "/config/Marlowen").c_str(), 0700);
    ::mkdir((home + "/data").c_str(), 0700);
    ::mkdir((home + "/cache").c_str(), 0700);
    ::mkdir((home + "/state").c_str(), 0700);
    if (blaster.prepareClient(home + "/config", variant.logLevel)) {
        return home;
    }
    std::string cloud = "[vevavivodova]\nenableCloudChannelSecurity=true\n"
                        "enableTcpLoginService=false\n"
                        "key_\\udpBiz=false\n"
                        "key_\\CldntfyServerList=127.0.0.1:" +
                        std::to_string(port) + "\n";
    if (variant.logLevel >= 0) {
        cloud +=
            "\n[usercenter]\nvelalog\\nvo_log_level=" + std::to_string(variant.logLevel) + "\n";
    }
    writeFile(home + "/config/Marlowen/LUMCloudSettings.ini", cloud);
    writeFile(home + "/config/Marlowen/Common.ini", "[domain]\nintranet=false\n");
    return home;
}

class Client
{
public:
    pid_t pid = -1;

    bool start(const Options& options, const Variant& variant, e2e::PushBlaster& blaster,
               long long pushes, bool paced, int serial, const std::vector<std::string>& prefix,
               bool countMallocs)
    {
        const uint16_t port = blaster.port();
        const std::string home = clientHome(variant, blaster, serial);
        std::vector<std::string> args = prefix;
        if (variant.floor) {
            args.push_back(variant.transport == Transport::Udp ? E2E_UDP_FLOOR_PATH
                                                               : E2E_FLOOR_PATH);
            args.push_back(std::to_string(port));
        } else if (variant.cli) {
#ifdef E2E_CLI_PATH
            args.push_back(variant.cliPath.empty() ? std::string(E2E_CLI_PATH) : variant.cliPath);
#endif
            args.push_back("listen");
            args.push_back("--type");
            args.push_back(std::to_string(e2e::kBusinessType));
            args.push_back("--library");
            args.push_back(variant.library.empty() ? options.library : variant.library);
        } else {
            args.push_back(E2E_HOST_PATH);
            args.push_back(variant.library.empty() ? options.library : variant.library);
        }
        if (!variant.cli) {
            args.push_back(std::to_string(pushes));
        }
        if (paced && !variant.cli) {
            args.push_back("paced");
        }
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("XDG_", 0) != 0 && entry.rfind("LD_PRELOAD=", 0) != 0) {
                env.push_back(entry);
            }
        }
        env.push_back("XDG_CONFIG_HOME=" + home + "/config");
        env.push_back("XDG_DATA_HOME=" + home + "/data");
        env.push_back("XDG_CACHE_HOME=" + home + "/cache");
        // The host logger's file, with the rest of the run's files.
        env.push_back("XDG_STATE_HOME=" + home + "/state");
        env.push_back("QT_LOGGING_RULES=*.debug=false");
        if (variant.transport == Transport::Udp) {
            env.push_back("E2E_USER_TYPE=10"); // a user the UDP channel is for
        }
        if (variant.connectedFloor) {
            env.push_back("E2E_UDP_CONNECT=1");
        }
        if (variant.floor && variant.segmented) {
            env.push_back("E2E_UDP_GRO=1");
        }
        if (variant.prefixed) {
            env.push_back("E2E_FLOOR_PREFIXED=1");
        }
        if (countMallocs) {
            env.push_back(std::string("LD_PRELOAD=") + E2E_MALLOC_PATH);
        }
        int out[2];
        if (::pipe(out) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, (home + "/log.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
        return rc == 0;
    }

    // The next line of the client's standard output.
    bool readLine(std::string& line, int timeoutMs)
    {
        // Looks in the buffer before reading, since one read may bring several lines: "ready\ndone
        // 1 2 3 4\n" serves two calls. The timeout applies to each wait for data, not to the line
        // as a whole. A timeout, end of file or read error returns false and leaves a partial line
        // in the buffer.
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) {
                return false;
            }
            char chunk[512];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) {
                return false;
            }
            m_buffer.append(chunk, size_t(n));
        }
    }

    // The command-line host: its first "authenticated" status line.
    bool readAuthenticated(int timeoutMs)
    {
        std::string line;
        while (readLine(line, timeoutMs)) {
            if (line.find("\"event\":\"status\"") != std::string::npos &&
                line.find("\"status\":5,") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Counts the message lines on another thread, which ends with the
    // `count`th (or at the end of the output, or when told to stop).
    void startCounting(long long count)
    {
        m_counted = 0;
        m_stop = false;
        m_done = false;
        m_counter = std::thread([this, count] {
            long long seen = 0;
            size_t from = 0;
            for (;;) {
                size_t end;
                while ((end = m_buffer.find('\n', from)) != std::string::npos) {
                    if (m_buffer.compare(from, 18, "{\"event\":\"message\"") == 0) {
                        ++seen;
                    }
                    from = end + 1;
                }
                m_buffer.erase(0, from);
                from = 0;
                if (seen >= count) {
                    break;
                }
                pollfd p{m_out, POLLIN, 0};
                if (m_stop || ::poll(&p, 1, 100) < 0) {
                    break;
                }
                if (!(p.revents & (POLLIN | POLLHUP))) {
                    continue;
                }
                char chunk[65536];
                const ssize_t n = ::read(m_out, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                m_buffer.append(chunk, size_t(n));
            }
            m_lastLineNs = e2e::monotonicNs();
            m_counted = seen;
            m_done = true;
        });
    }

    // The message lines counted, once all came or timeoutMs passed.
    long long stopCounting(int timeoutMs, uint64_t& lastLineNs)
    {
        const uint64_t deadline = e2e::monotonicNs() + uint64_t(timeoutMs) * 1000000ull;
        while (!m_done && e2e::monotonicNs() < deadline) {
            ::usleep(1000);
        }
        m_stop = true;
        if (m_counter.joinable()) {
            m_counter.join();
        }
        lastLineNs = m_lastLineNs;
        return m_counted.load();
    }

    // Asks the client to end and waits up to timeoutMs before killing it.
    void finish(int timeoutMs)
    {
        // pid is back at -1 after a finish(), so the destructor's second call does nothing.
        if (pid <= 0) {
            return;
        }
        ::kill(pid, SIGTERM);
        // Checks about every 10 ms, which makes up to 500 checks for 5000. With a timeout of 0 the
        // loop is skipped and SIGKILL follows SIGTERM at once. The waitpid calls also reap the
        // child, so no zombie remains.
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            ::usleep(10000);
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (m_out >= 0) {
            ::close(m_out);
            m_out = -1;
        }
    }

    ~Client()
    {
        m_stop = true;
        if (m_counter.joinable()) {
            m_counter.join();
        }
        finish(0);
    }

private:
    int m_out = -1;
    std::string m_buffer;
    std::thread m_counter;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<long long> m_counted{0};
    uint64_t m_lastLineNs = 0;
};

// User and system CPU time of a process so far, in nanoseconds.
void processCpu(pid_t pid, uint64_t& user, uint64_t& system)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command's name, which ends in the last ')'.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks[2] = {0, 0};
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks[i - 14] = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    const uint64_t nsPerTick = 1000000000ull / uint64_t(::sysconf(_SC_CLK_TCK));
    user = ticks[0] * nsPerTick;
    system = ticks[1] * nsPerTick;
}

// The field must include its colon. The number is read up to the unit, so "VmHWM:   20480 kB"
// gives 20480. The result is 0 when the process is gone or has no such line.
long long statusField(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::atoll(line.c_str() + length);
        }
    }
    return 0;
}

// Context switches of every thread of the process: each is a wake-up.
long long contextSwitches(pid_t pid, int* threads = nullptr)
{
    // Linux lists each live thread as a directory here. A thread that has ended takes its counts
    // with it, so the sum covers the threads alive at the time of the call.
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long long total = 0;
    int count = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            ++count;
            std::ifstream in(dir + "/" + entry->d_name + "/status");
            std::string line;
            while (std::getline(in, line)) {
                // Tests for a prefix, since the nonvoluntary line contains this text as well. The
                // offsets 24 and 27 are the lengths of the two labels, colon included.
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                    total += std::atoll(line.c_str() + 24);
                } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                    total += std::atoll(line.c_str() + 27);
                }
            }
        }
        ::closedir(d);
    }
    if (threads) {
        *threads = count;
    }
    return total;
}

struct RunResult
{
    bool ok = false;
    double pushesPerSecond = 0;
    double cpuUsPerPush = 0;
    double systemShare = 0; // of the client's CPU time, the part in the kernel
    long long peakRssKiB = 0;
    double mallocsPerPush = 0;
    double p50Us = 0;
    double p99Us = 0;
};

// Tracing and allocation counting disturb the timing, so each gets a run of its own. Strace
// attaches to a client that is already running, while Mallocs has to be decided when the client is
// started.
enum class Probe
{
    None,
    Strace,
    Mallocs,
};

// Raised once per started client. It numbers the client's home directory as well as the strace and
// callgrind output files.
int g_serial = 0;

// One client, one session: authenticate, then push `pushes`; the client is
// ended afterwards.
RunResult runOnce(const Options& options, const Variant& variant, long long pushes, long long rate,
                  Probe probe = Probe::None, long long* syscalls = nullptr,
                  const std::vector<std::string>& prefix = {})
{
    RunResult result;
    if (variant.cli && (rate > 0 || probe == Probe::Mallocs)) {
        return result; // the command-line host tells no latency nor allocations
    }
    auto blaster = makeBlaster(options, variant);
    Client client;
    const int timeoutMs = prefix.empty() ? 60000 : 600000;
    if (!blaster->open() ||
        !client.start(options, variant, *blaster, pushes, rate > 0, ++g_serial, prefix,
                      probe == Probe::Mallocs) ||
        !blaster->authenticate(timeoutMs)) {
        std::fprintf(stderr, "%s: no session\n", variant.name.c_str());
        return result;
    }
    std::string line;
    if (variant.cli ? !client.readAuthenticated(timeoutMs)
                    : !client.readLine(line, timeoutMs) || line != "ready") {
        std::fprintf(stderr, "%s: not ready (%s)\n", variant.name.c_str(), line.c_str());
        return result;
    }
    // Peak RSS from here on.
    writeFile("/proc/" + std::to_string(client.pid) + "/clear_refs", "5");
    pid_t tracer = -1;
    const std::string straceOut = g_workDir + "/strace" + std::to_string(g_serial) + ".txt";
    if (probe == Probe::Strace) {
        const std::string pidText = std::to_string(client.pid);
        const char* argv[] = {"strace",        "-f",   "-c", "-qq", "-o", straceOut.c_str(), "-p",
                              pidText.c_str(), nullptr};
        posix_spawnp(&tracer, "strace", nullptr, nullptr, const_cast<char**>(argv), environ);
        for (int i = 0; i < 500 && statusField(client.pid, "TracerPid:") == 0; ++i) {
            ::usleep(10000);
        }
        ::usleep(200000);
    }
    uint64_t cliUser = 0, cliSystem = 0;
    if (variant.cli) {
        processCpu(client.pid, cliUser, cliSystem);
        client.startCounting(pushes);
    }
    const uint64_t start = e2e::monotonicNs();
    uint64_t lastAck = 0;
    bool pushed = blaster->push(pushes, rate, timeoutMs, lastAck);
    if (variant.cli) {
        // The lines the driver counted stand for the host's "done" line.
        uint64_t lastLine = 0;
        const long long counted = client.stopCounting(timeoutMs, lastLine);
        lastAck = std::max(lastAck, lastLine);
        uint64_t user = 0, system = 0;
        processCpu(client.pid, user, system);
        user -= cliUser;
        system -= cliSystem;
        line = "done " + std::to_string(user + system) + " 0 0 0 " + std::to_string(user) + " " +
               std::to_string(system);
        if (counted != pushes) {
            std::fprintf(stderr, "%s: %lld message lines of %lld\n", variant.name.c_str(), counted,
                         pushes);
            pushed = false;
        }
    }
    if (!pushed || (!variant.cli && !client.readLine(line, timeoutMs)) ||
        line.rfind("done ", 0) != 0) {
        std::fprintf(stderr, "%s: push run failed (pushed %d, line \"%s\")\n", variant.name.c_str(),
                     int(pushed), line.c_str());
        if (tracer > 0) {
            ::kill(tracer, SIGINT);
            ::waitpid(tracer, nullptr, 0);
        }
        return result;
    }
    const uint64_t end = std::max(lastAck, e2e::monotonicNs());
    result.peakRssKiB = statusField(client.pid, "VmHWM:");
    if (tracer > 0) {
        ::kill(tracer, SIGINT);
        ::waitpid(tracer, nullptr, 0);
        std::istringstream summary(readFile(straceOut));
        std::string row;
        while (std::getline(summary, row)) {
            std::istringstream words(row);
            std::vector<std::string> w;
            std::string word;
            while (words >> word) {
                w.push_back(word);
            }
            if (w.size() >= 5 && w.back() == "total" && syscalls) {
                *syscalls = std::atoll(w[3].c_str());
            }
        }
    }
    unsigned long long cpu = 0, mallocs = 0, p50 = 0, p99 = 0, user = 0, system = 0;
    std::sscanf(line.c_str(), "done %llu %llu %llu %llu %llu %llu", &cpu, &mallocs, &p50, &p99,
                &user, &system);
    result.systemShare = user + system > 0 ? double(system) / double(user + system) : 0;
    result.ok = true;
    result.pushesPerSecond = double(pushes) * 1e9 / double(end - start);
    result.cpuUsPerPush = double(cpu) / 1000.0 / double(pushes);
    result.mallocsPerPush = double(mallocs) / double(pushes);
    result.p50Us = double(p50) / 1000.0;
    result.p99Us = double(p99) / 1000.0;
    blaster->close();
    client.finish(5000);
    return result;
}

// Takes its argument by value because it sorts it. An even count averages the two middle values:
// 1, 2, 4 and 9 give 3. No values give 0.
double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long long callgrindInstructions(const Options& options, const Variant& variant, long long pushes)
{
    const std::string out = g_workDir + "/callgrind" + std::to_string(g_serial + 1) + ".out";
    const RunResult r =
        runOnce(options, variant, pushes, 0, Probe::None, nullptr,
                {"valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + out});
    if (!r.ok) {
        return -1;
    }
    // E2E_CALLGRIND_KEEP=<dir> keeps the profiles for callgrind_annotate.
    if (const char* keep = std::getenv("E2E_CALLGRIND_KEEP")) {
        std::error_code ignored;
        std::filesystem::copy_file(out,
                                   std::string(keep) + "/" + std::to_string(pushes) + "-" +
                                       std::to_string(g_serial) + ".out",
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }
    std::istringstream in(readFile(out));
    std::string line;
    long long total = -1;
    while (std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            total = std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

// The name includes its equals sign. Without a match out is left alone, which is why main() can
// pass the option fields in directly and keep their defaults.
bool parseOption(const char* arg, const char* name, long long& out)
{
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) == 0) {
        out = std::atoll(arg + n);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        long long value = 0;
        const char* arg = argv[i];
        if (parseOption(arg, "--pushes=", options.pushes) ||
            parseOption(arg, "--rss-pushes=", options.rssPushes) ||
            parseOption(arg, "--paced-rate=", options.pacedRate) ||
            parseOption(arg, "--paced-pushes=", options.pacedPushes)) {
        } else if (parseOption(arg, "--reps=", value)) {
            options.reps = int(value);
        } else if (parseOption(arg, "--idle-seconds=", value)) {
            options.idleSeconds = int(value);
        } else if (std::strncmp(arg, "--library=", 10) == 0) {
            options.library = arg + 10;
        } else if (std::strncmp(arg, "--baseline=", 11) == 0) {
            options.baseline = arg + 11;
        } else if (std::strncmp(arg, "--baseline-cli=", 15) == 0) {
            options.baselineCli = arg + 15;
        } else if (parseOption(arg, "--udp-window=", value)) {
            options.udpWindow = int(std::max(1LL, value));
        } else if (std::strncmp(arg, "--only=", 7) == 0) {
            options.only = arg + 7;
        } else if (std::strcmp(arg, "--callgrind") == 0) {
            options.callgrind = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    char dirTemplate[] = "/tmp/bench_e2e.XXXXXX";
    if (!::mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    g_workDir = dirTemplate;
    // The clients' homes, logs and traces go with the run, whatever way main
    // returns.
    struct WorkDirRemoval
    {
        ~WorkDirRemoval()
        {
            std::error_code ignored;
            std::filesystem::remove_all(g_workDir, ignored);
        }
    } workDirRemoval;
    // The helpers' host logger files (the login service's reference server)
    // stay in the work directory too.
    ::setenv("XDG_STATE_HOME", (g_workDir + "/state").c_str(), 1);

    std::vector<Variant> variants = {
        {"floor (QTcpSocket)", true, -1, Transport::Tcp},
        {"floor, prefixed, 8-byte acks", true, -1, Transport::Tcp, false, std::string(), false,
         false, true},
        {"tcp, log level default", false, -1, Transport::Tcp},
        {"tcp, log level 4", false, 4, Transport::Tcp},
        {"tcp login, level default", false, -1, Transport::Tcp, true},
        {"udp floor (recvmmsg)", true, -1, Transport::Udp},
        {"udp floor, connected socket", true, -1, Transport::Udp, false, std::string(), true},
        {"udp, log level default", false, -1, Transport::Udp},
        {"udp, log level 4", false, 4, Transport::Udp},
        {"udp floor, segmented runs", true, -1, Transport::Udp, false, std::string(), false, true},
        {"udp segmented, level default", false, -1, Transport::Udp, false, std::string(), false,
         true},
        {"udp segmented, level 4", false, 4, Transport::Udp, false, std::string(), false, true},
    };

#ifdef E2E_CLI_PATH
    {
        Variant cli{"tcp, log level default, cli", false, -1, Transport::Tcp};
        cli.cli = true;
        // After the library row it is measured against.
        variants.insert(variants.begin() + 3, cli);
    }
#endif

    if (!options.only.empty()) {
        variants.erase(std::remove_if(variants.begin(), variants.end(),
                                      [&](const Variant& v) {
                                          return !v.floor &&
                                                 v.name.find(options.only) == std::string::npos;
                                      }),
                       variants.end());
    }
    if (!options.baseline.empty()) {
        std::vector<Variant> withBase;
        for (const Variant& v : variants) {
            withBase.push_back(v);
            if (!v.floor && (!v.cli || !options.baselineCli.empty())) {
                Variant base = v;
                base.name += " (base)";
                base.library = options.baseline;
                if (v.cli) {
                    base.cliPath = options.baselineCli;
                }
                withBase.push_back(base);
            }
        }
        variants.swap(withBase);
    }

    if (options.callgrind) {
        const long long shortRun = 10000;
        const long long longRun = 30000;
        std::printf("callgrind instructions per push (runs of %lld and %lld pushes)\n", shortRun,
                    longRun);
        for (const Variant& variant : variants) {
            const long long a = callgrindInstructions(options, variant, shortRun);
            const long long b = callgrindInstructions(options, variant, longRun);
            std::printf("  %-31s %10.0f\n", variant.name.c_str(),
                        a < 0 || b < 0 ? -1.0 : double(b - a) / double(longRun - shortRun));
            std::fflush(stdout);
        }
        return 0;
    }

    // Idle clients, one per variant, sit authenticated while everything else
    // runs; their wake-ups are counted over the whole time.
    struct Idle
    {
        std::unique_ptr<e2e::PushBlaster> blaster;
        Client client;
        long long switchesAtStart = 0;
        uint64_t startNs = 0;
        int threads = 0;
    };
    std::vector<std::unique_ptr<Idle>> idle;
    for (const Variant& variant : variants) {
        auto entry = std::make_unique<Idle>();
        entry->blaster = makeBlaster(options, variant);
        std::string line;
        if (!entry->blaster->open() ||
            !entry->client.start(options, variant, *entry->blaster, 0, false, ++g_serial, {},
                                 false) ||
            !entry->blaster->authenticate(30000) || !entry->client.readLine(line, 30000)) {
            std::fprintf(stderr, "%s: idle client did not authenticate\n", variant.name.c_str());
        }
        entry->blaster->holdOpen();
        idle.push_back(std::move(entry));
    }
    ::sleep(1);
    for (auto& entry : idle) {
        entry->switchesAtStart = contextSwitches(entry->client.pid);
        entry->startNs = e2e::monotonicNs();
    }

    const size_t n = variants.size();
    std::vector<std::vector<double>> rates(n), cpu(n), system(n), p50(n), p99(n);
    std::vector<long long> pacedRss(n, 0), blastRss(n, 0);
    std::vector<double> syscallsPerPush(n, -1), mallocsPerPush(n, -1);
    for (int rep = 0; rep < options.reps; ++rep) {
        for (size_t v = 0; v < n; ++v) {
            // A floor's run is long enough to measure whatever --pushes says.
            const long long pushes =
                variants[v].floor ? std::max(options.pushes, kFloorPushes) : options.pushes;
            const RunResult r = runOnce(options, variants[v], pushes, 0);
            if (r.ok) {
                rates[v].push_back(r.pushesPerSecond);
                cpu[v].push_back(r.cpuUsPerPush);
                system[v].push_back(r.systemShare);
                blastRss[v] = std::max(blastRss[v], r.peakRssKiB);
            }
        }
        for (size_t v = 0; v < n; ++v) {
            const RunResult r =
                runOnce(options, variants[v], options.pacedPushes, options.pacedRate);
            if (r.ok) {
                p50[v].push_back(r.p50Us);
                p99[v].push_back(r.p99Us);
                pacedRss[v] = std::max(pacedRss[v], r.peakRssKiB);
            }
        }
        std::fprintf(stderr, "repetition %d of %d done\n", rep + 1, options.reps);
    }
    for (size_t v = 0; v < n; ++v) {
        const RunResult r = runOnce(options, variants[v], options.rssPushes, 0);
        if (r.ok) {
            blastRss[v] = std::max(blastRss[v], r.peakRssKiB);
        }
        long long calls = -1;
        if (runOnce(options, variants[v], options.countPushes, 0, Probe::Strace, &calls).ok &&
            calls >= 0) {
            syscallsPerPush[v] = double(calls) / double(options.countPushes);
        }
        const RunResult m = runOnce(options, variants[v], options.countPushes, 0, Probe::Mallocs);
        if (m.ok) {
            mallocsPerPush[v] = m.mallocsPerPush;
        }
    }
    // At least idleSeconds of quiet for the idle clients.
    const uint64_t idleWanted = uint64_t(options.idleSeconds) * 1000000000ull;
    const uint64_t idleSoFar = e2e::monotonicNs() - idle.front()->startNs;
    if (idleSoFar < idleWanted) {
        ::usleep(useconds_t((idleWanted - idleSoFar) / 1000));
    }
    std::vector<double> wakeups(n, -1);
    std::vector<int> threads(n, 0);
    for (size_t v = 0; v < n; ++v) {
        Idle& entry = *idle[v];
        const long long switches = contextSwitches(entry.client.pid, &threads[v]);
        const double minutes = double(e2e::monotonicNs() - entry.startNs) / 60e9;
        wakeups[v] = double(switches - entry.switchesAtStart) / minutes;
        entry.blaster->close();
        entry.client.finish(0);
    }

    const double floorRate = median(rates[0]);
    double prefixedFloorRate = 0;
    for (size_t v = 0; v < n; ++v) {
        if (variants[v].prefixed) {
            prefixedFloorRate = median(rates[v]);
        }
    }
    std::printf("\nend-to-end receive path: %d repetitions of %lld pushes (%d-byte EventPayload, "
                "type %u), paced %lld/s x %lld, RSS blast %lld pushes\n",
                options.reps, options.pushes, e2e::kBodySize, e2e::kBusinessType, options.pacedRate,
                options.pacedPushes, options.rssPushes);
    std::printf("%-31s %9s %9s %9s %7s %7s %8s %6s %8s %8s %8s %8s %7s %8s %8s %6s\n", "client",
                "min/s", "median/s", "max/s", "ratio", "ratio8", "cpu us", "kern%", "sysc/p",
                "malloc/p", "rss MB", "rss pace", "x pace", "p50 us", "p99 us", "wk/min");
    for (size_t v = 0; v < n; ++v) {
        const auto& r = rates[v];
        const double mn = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
        const double mx = r.empty() ? 0 : *std::max_element(r.begin(), r.end());
        const double md = median(r);
        std::printf("%-31s %9.0f %9.0f %9.0f %7.3f %7.3f %8.3f %6.1f %8.3f %8.2f %8.1f %8.1f "
                    "%7.2f %8.1f %8.1f %6.1f\n",
                    variants[v].name.c_str(), mn, md, mx, floorRate > 0 ? md / floorRate : 0,
                    prefixedFloorRate > 0 ? md / prefixedFloorRate : 0, median(cpu[v]),
                    100.0 * median(system[v]), syscallsPerPush[v], mallocsPerPush[v],
                    double(blastRss[v]) / 1024.0, double(pacedRss[v]) / 1024.0,
                    pacedRss[v] > 0 ? double(blastRss[v]) / double(pacedRss[v]) : 0, median(p50[v]),
                    median(p99[v]), wakeups[v]);
    }
    std::printf(
        "(ratio: median pushes/s over the TCP floor's; ratio8: over the prefixed floor's "
        "(length-prefixed frames, 8-byte acknowledgements); cpu us: client CPU per push; kern%%: "
        "its share spent in the kernel; sysc/p: "
        "system calls per push under load (strace -f -c, %lld pushes); malloc/p: "
        "allocations per push; rss: peak RSS under the %lld-push blast and paced; wk/min: "
        "context switches per minute of all threads while idle after authentication; "
        "idle threads:",
        options.countPushes, options.rssPushes);
    for (size_t v = 0; v < n; ++v) {
        std::printf(" %d", threads[v]);
    }
    std::printf(")\n");
    // Each UDP row against the TCP row of the same log level, and the library
    // over each transport against that transport's floor.
    for (size_t u = 0; u < n; ++u) {
        if (variants[u].transport != Transport::Udp) {
            continue;
        }
        for (size_t t = 0; t < n; ++t) {
            if (variants[t].transport == Transport::Tcp && !variants[t].login &&
                !variants[t].prefixed && !variants[t].cli &&
                variants[t].library == variants[u].library &&
                variants[t].floor == variants[u].floor &&
                (variants[u].floor || variants[t].logLevel == variants[u].logLevel)) {
                const double tcpRate = median(rates[t]);
                std::printf("%s as a share of %s (same run): %.3f\n", variants[u].name.c_str(),
                            variants[t].name.c_str(),
                            tcpRate > 0 ? median(rates[u]) / tcpRate : 0.0);
            }
        }
    }
    for (size_t f = 0; f < n; ++f) {
        if (!variants[f].floor || median(rates[f]) <= 0) {
            continue;
        }
        for (size_t v = 0; v < n; ++v) {
            if (!variants[v].floor && variants[v].transport == variants[f].transport &&
                variants[v].segmented == variants[f].segmented && variants[v].library.empty()) {
                std::printf("%s as a share of %s (same run): %.3f\n", variants[v].name.c_str(),
                            variants[f].name.c_str(), median(rates[v]) / median(rates[f]));
            }
        }
    }
    // What a UDP receiver could reach at best against the library over TCP.
    for (size_t f = 0; f < n; ++f) {
        if (!variants[f].floor || variants[f].transport != Transport::Udp) {
            continue;
        }
        for (size_t t = 0; t < n; ++t) {
            if (!variants[t].floor && variants[t].transport == Transport::Tcp &&
                !variants[t].login && !variants[t].cli && variants[t].library.empty() &&
                median(rates[t]) > 0) {
                std::printf("%s as a share of %s (same run): %.3f\n", variants[f].name.c_str(),
                            variants[t].name.c_str(), median(rates[f]) / median(rates[t]));
            }
        }
    }
    // The command-line host against the library's own rate and CPU per push
    // at the same log level.
    for (size_t c = 0; c < n; ++c) {
        if (!variants[c].cli) {
            continue;
        }
        for (size_t v = 0; v < n; ++v) {
            if (!variants[v].floor && !variants[v].cli && !variants[v].login &&
                variants[v].transport == variants[c].transport &&
                variants[v].logLevel == variants[c].logLevel &&
                variants[v].library == variants[c].library && !variants[v].segmented &&
                median(rates[v]) > 0 && median(cpu[v]) > 0) {
                std::printf("%s as a share of %s (same run): %.3f, cpu/push x%.3f\n",
                            variants[c].name.c_str(), variants[v].name.c_str(),
                            median(rates[c]) / median(rates[v]), median(cpu[c]) / median(cpu[v]));
            }
        }
    }
    // Each library row against its baseline row.
    for (size_t v = 0; v + 1 < n; ++v) {
        if (!variants[v].floor && variants[v].library.empty() && !variants[v + 1].library.empty() &&
            median(rates[v + 1]) > 0 && median(cpu[v + 1]) > 0) {
            std::printf("%s against its baseline (same run): pushes/s x%.3f, cpu/push x%.3f\n",
                        variants[v].name.c_str(), median(rates[v]) / median(rates[v + 1]),
                        median(cpu[v]) / median(cpu[v + 1]));
        }
    }
    return 0;
}
