/*
 * Starts programs through posix_spawnp, polls for their end and reads CPU times from /proc. run()
 * joins the first two: it empties the output file, spawns, waits up to the deadline and reads the
 * file back. A caller of spawn() itself holds the PID and has to pass it to wait(), which reaps
 * the process.
 */
#include "ChildProcess.h"

#include "BenchClock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

extern char **environ;

namespace Bench::ChildProcess {

pid_t spawn(const std::vector<std::string> &command, const std::string &outputPath,
    const std::vector<std::string> &extra)
{
    std::vector<std::string> arguments = command;
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The extra entries first: getenv takes the first of a name, so they win over inherited ones.
    std::vector<std::string> environment(extra);
    for (char **entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    // Pointers are taken only once environment is complete, since a growing vector moves its
    // strings and would leave them dangling.
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order added, so descriptor 1 is already the output file when 2
    // becomes its copy.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Failure comes back as an error number, not through errno. command must not be empty, as
    // argv[0] names the program.
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

int wait(pid_t pid, double timeoutSeconds)
{
    const int64_t deadline = nowNs() + int64_t(timeoutSeconds * NsPerSecond);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        // The second waitpid blocks until the killed child is reaped, so no zombie stays behind.
        if (nowNs() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<std::string, double> statCpuSeconds(const std::string &path)
{
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold blanks, start after its ')'.
    const size_t open = text.find('(');
    // The name may itself hold a ')', so the last one ends it: "7 (a) b) S 1" gives "a) b".
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return {};
    std::vector<std::string> fields;
    // Two characters on from the ')' is the state, the line's third field, which becomes
    // fields[0].
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        const size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // A file that is gone or cut short yields an empty name and 0 seconds.
    if (fields.size() < 13)
        return {};
    // utime and stime are the 14th and 15th fields of the line, the 12th and 13th here.
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return { text.substr(open + 1, close - open - 1),
        (std::stod(fields[11]) + std::stod(fields[12])) / ticks };
}

Finished run(const std::vector<std::string> &command, const std::string &outputPath,
    double timeoutSeconds, const std::vector<std::string> &extra)
{
    // spawn() opens the file for appending, so text of an earlier run is cleared here first.
    std::ofstream(outputPath, std::ios::trunc);
    Finished finished;
    const int64_t start = nowNs();
    const pid_t pid = spawn(command, outputPath, extra);
    if (pid > 0)
        finished.exitCode = wait(pid, timeoutSeconds);
    finished.seconds = seconds(nowNs() - start);
    std::ifstream output(outputPath);
    finished.output.assign(
        std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
    return finished;
}

} // namespace Bench::ChildProcess
