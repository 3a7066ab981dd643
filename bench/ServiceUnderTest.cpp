/*
 * Runs a service as a child process and measures it from outside. spawn() starts it with a
 * filtered environment and a pipe as its standard error; readLog(), on a thread of its own, copies
 * that pipe to a file and passes on the start time, the error count and its CPU time through
 * atomics, the first error line under a mutex. waitStarted() polls the start time. reap() collects
 * the ended process and clears both pids; the reader is joined after that, since it reads until
 * the pipe's last write end is closed.
 */
#include "ServiceUnderTest.h"

#include "BenchClock.h"
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

extern char **environ;

namespace Bench {

// Set once spawn() has succeeded and back to -1 when reap() has collected the process. Test for -1
// before a kill(), which would take it as every process it may signal.
std::atomic<pid_t> currentServicePid { -1 };

namespace {

constexpr std::string_view StartMessage = "Service started with the following configuration";
constexpr std::string_view ErrorMark = " Error: ";
// A deep pipe keeps the service from waiting on the reader while it logs a storm.
constexpr int PipeBytes = 1 << 20;

long statusField(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The field is passed with its colon; strtol() skips the blanks after it and stops at the
    // unit, so "VmRSS:   5120 kB" gives 5120. A missing file or field gives -1.
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

} // namespace

ServiceUnderTest::ServiceUnderTest(std::string binary, std::string root, uint16_t port,
    bool glibDispatcher, const std::string &database)
    : binary(std::move(binary)),
      dataRoot(std::move(root)),
      servicePort(port),
      glibDispatcher(glibDispatcher)
{
    const std::filesystem::path directory = std::filesystem::path(dataRoot) / "Kestrane/Tavelle";
    std::filesystem::create_directories(directory);
    std::ofstream config(directory / "tvl.cfg");
    config << "radioRegistrationPort=" << port << "\napplicationPort=" << port
           << "\nminimumDiscoveryPeriod=30\n";
    if (!database.empty())
        config << "database=" << database << "\n";
}

void ServiceUnderTest::configure(const std::string &lines)
{
    std::ofstream(dataDirectory() + "/tvl.cfg", std::ios::app) << lines;
}

ServiceUnderTest::~ServiceUnderTest()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        reap(true);
    }
    // Also needed when running() has already reaped the process: it leaves the reader unjoined,
    // and destroying a joinable std::thread terminates the program.
    if (logReader.joinable())
        logReader.join();
}

bool ServiceUnderTest::spawn()
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the service; the copy that dup2 makes as
    // descriptor 2 does not carry the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, PipeBytes);

    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // A service manager's variables would make the service talk to it instead; the
        // dispatcher is the one asked for, whatever the benchmark was started with.
        if (text.starts_with("TAVELLE_") || text.starts_with("NOTIFY_SOCKET=")
            || text.starts_with("JOURNAL_STREAM=") || text.starts_with("WATCHDOG_")
            || text.starts_with("QT_NO_GLIB="))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("TAVELLE_DATA_ROOT=" + dataRoot);
    if (!glibDispatcher)
        environment.push_back("QT_NO_GLIB=1");
    // These pointers lead into the strings of environment, so nothing may be added to it from here
    // on.
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string programName = binary;
    std::string foreground = "-e";
    char *argv[] = { programName.data(), foreground.data(), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    startedAt = 0;
    spawnedAt = nowNs();
    const int failed = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
    // The benchmark's own write end is closed as well, whether the start worked or not: while it
    // stayed open here, the reader would never see the end of the pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (failed != 0) {
        pid = -1;
        ::close(pipeFds[0]);
        return false;
    }
    currentServicePid = pid;
    // A run that ended without stop() leaves its reader behind; assigning to a joinable
    // std::thread would terminate the program.
    if (logReader.joinable())
        logReader.join();
    logReader = std::thread(&ServiceUnderTest::readLog, this, pipeFds[0]);
    return true;
}

void ServiceUnderTest::readLog(int fd)
{
    std::ofstream log(dataRoot + "/stderr.log", std::ios::app | std::ios::binary);
    std::vector<char> buffer(PipeBytes);
    // Bytes of a line not yet ended.
    std::string pending;
    bool started = false;
    // Earlier runs' reading time, and this thread's clock at its start.
    const double earlier = readerCpu.load();
    const double cpuBefore = threadCpuSeconds();
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        log.write(buffer.data(), n);
        pending.append(buffer.data(), size_t(n));
        const std::string_view text(pending);
        size_t begin = 0;
        for (size_t end; (end = text.find('\n', begin)) != std::string_view::npos;
             begin = end + 1) {
            const std::string_view line = text.substr(begin, end - begin);
            if (!started && line.find(StartMessage) != std::string_view::npos) {
                started = true;
                startedAt = nowNs();
            }
            // The type follows the time stamp at the start of an entry's first line.
            if (line.substr(0, 40).find(ErrorMark) != std::string_view::npos
                && errors.fetch_add(1) == 0) {
                // Reached for the first error only, as fetch_add() returns the count before it.
                // The count runs on over later starts, so this line is kept for the object's life.
                std::lock_guard lock(errorMutex);
                firstErrorLine = std::string(line);
            }
        }
        // Keeps just the unfinished line: after "ab\ncd" begin is 3 and "cd" waits for the next
        // read. The views text and line point into pending and are invalid from here.
        pending.erase(0, begin);
        readerCpu = earlier + threadCpuSeconds() - cpuBefore;
    }
    ::close(fd);
}

bool ServiceUnderTest::waitStarted(double timeoutSeconds)
{
    const int64_t deadline = nowNs() + int64_t(timeoutSeconds * NsPerSecond);
    while (startedAt.load() == 0) {
        // running() also reaps, so a service that dies during start-up ends the wait at once
        // instead of at the deadline.
        if (nowNs() > deadline || !running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double ServiceUnderTest::startSeconds() const
{
    const int64_t at = startedAt.load();
    return at == 0 ? -1.0 : seconds(at - spawnedAt);
}

bool ServiceUnderTest::running()
{
    return pid > 0 && !reap(false);
}

bool ServiceUnderTest::reap(bool wait)
{
    int status = 0;
    // The pid must be positive here, since waitpid() takes -1 as any child. ECHILD, no such child
    // left to collect, counts as ended too, so that callers do not poll for it any longer.
    const pid_t done = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
        pid = -1;
        currentServicePid = -1;
        return true;
    }
    return false;
}

long ServiceUnderTest::rssKiB() const
{
    return pid > 0 ? statusField(pid, "VmRSS:") : -1;
}

double ServiceUnderTest::cpuSeconds() const
{
    return pid > 0 ? ChildProcess::statCpuSeconds("/proc/" + std::to_string(pid) + "/stat").second
                   : 0;
}

std::map<std::string, double> ServiceUnderTest::cpuSecondsByThread() const
{
    std::map<std::string, double> threads;
    if (pid <= 0)
        return threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        const auto [name, seconds] = ChildProcess::statCpuSeconds(task.path().string() + "/stat");
        // The main thread carries the program's name; it runs the event loop.
        threads[task.path().filename() == std::to_string(pid) ? "event-loop" : name] += seconds;
    }
    return threads;
}

uint64_t ServiceUnderTest::receiveDrops() const
{
    // Each line: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
    // timeout inode ref pointer drops; the addresses in hex, the port after the colon.
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    uint64_t drops = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        const size_t colon = local.find(':');
        if (colon == std::string::npos
            || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != servicePort)
            continue;
        // Reads on past slot and local: the eleventh field from here is drops, and field keeps the
        // last one read. Several sockets on the port are added up.
        for (int i = 0; i < 11 && fields >> field; ++i) { }
        drops += std::strtoull(field.c_str(), nullptr, 10);
    }
    return drops;
}

bool ServiceUnderTest::stop(double timeoutSeconds)
{
    if (pid <= 0)
        return true;
    ::kill(pid, SIGTERM);
    const int64_t deadline = nowNs() + int64_t(timeoutSeconds * NsPerSecond);
    bool ended = false;
    // Reaps before looking at the clock, so even a time-out of 0 checks once. A process killed
    // below makes the result false.
    while (!(ended = reap(false)) && nowNs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!ended) {
        ::kill(pid, SIGKILL);
        reap(true);
    }
    if (logReader.joinable())
        logReader.join();
    return ended;
}

std::string ServiceUnderTest::firstError() const
{
    std::lock_guard lock(errorMutex);
    return firstErrorLine;
}

} // namespace Bench
