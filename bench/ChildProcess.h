#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace Bench {

// Programs the benchmark runs beside the service: each started from its argument list (no
// shell), with standard input from /dev/null and standard output and error appended to a file.
namespace ChildProcess {

// Starts command with the benchmark's environment plus the entries of extra ("NAME=value");
// the PID, or -1 when it could not be started.
pid_t spawn(const std::vector<std::string> &command, const std::string &outputPath,
    const std::vector<std::string> &extra = {});

// Waits up to timeoutSeconds for the end of pid; its exit code, or -1 when it was killed (on
// time-out it is killed here) or ended by a signal.
int wait(pid_t pid, double timeoutSeconds);

// The name of a process or thread and its CPU time (user and system) so far, from its /proc
// stat file.
std::pair<std::string, double> statCpuSeconds(const std::string &path);

struct Finished
{
    int exitCode = -1;
    std::string output;
    double seconds = 0;
};
// Runs command to its end (killed after timeoutSeconds), its output in outputPath, which is
// overwritten, and returned.
Finished run(const std::vector<std::string> &command, const std::string &outputPath,
    double timeoutSeconds, const std::vector<std::string> &extra = {});

} // namespace ChildProcess

} // namespace Bench
