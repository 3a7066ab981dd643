/*
 * Draws the plots of a run by writing data files and a gnuplot script and then running gnuplot as
 * a child process. draw() goes through these steps in order and stops at the first that fails,
 * since the script reads the files Figures::write() has made. The script finds the lines of the
 * rate plot by block number, so it relies on Figures::rateSeries() giving the same order both
 * times.
 */
#include "Plots.h"

#include "Figures.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

// Handed to the child below, so gnuplot runs with the environment of this process.
extern char **environ;

namespace Bench {

namespace {

// A file name as a gnuplot string: single quotes, in which only a quote needs doubling.
std::string gnuplotString(const std::string &text)
{
    std::string result = "'";
    for (const char c : text)
        result += c == '\'' ? std::string("''") : std::string(1, c);
    return result + "'";
}

std::string script(
    const std::string &directory, const BenchOptions &options, const BenchResults &results)
{
    const auto file = [&](const char *name) { return gnuplotString(directory + "/" + name); };
    // The same last entries by which Figures selects the featured storms, so the titles name the
    // storms that are drawn.
    const std::string size = std::to_string(options.sizes.back());
    const std::string window = std::to_string(options.windows.back());
    // One script draws three plots, and settings carry over from one to the next: the logarithmic
    // x axis of the latency plot still holds for the rates, while the key and the y range are set
    // again. "every ::1" skips the CSV header line, and '' means the file named just before. 1/0
    // is gnuplot's undefined value, which leaves out latencies that are not above zero and have no
    // place on a logarithmic axis.
    std::string text = "set terminal svg size 720,420 font 'sans,12' background rgb 'white'\n"
                       "set datafile separator ','\n"
                       "set key top right\n"
                       "set grid\n"
                       "\n"
                       "set output "
        + file("acks-over-time.svg") + "\nset title 'Acknowledgements over the storm, " + size
        + " radios, window " + window
        + "'\n"
          "set xlabel 'seconds from the first registration'\n"
          "set ylabel 'acknowledgements per second'\n"
          "set yrange [0:*]\n"
          "plot "
        + file("timeline.csv")
        + " using 1:2 every ::1 with lines lw 1.5 title 'service', \\\n     ''"
          " using 1:3 every ::1 with lines lw 1.5 title 'echo responder'\n"
          "\n"
          "set output "
        + file("latency.svg") + "\nset title 'Registration latency, " + size + " radios, window "
        + window
        + "'\n"
          "set xlabel 'send to acknowledgement, ms'\n"
          "set ylabel 'fraction of the radios'\n"
          "set logscale x\n"
          "set yrange [0:1]\n"
          "set key bottom right\n"
          "plot "
        + file("latency.csv")
        + " using ($2 > 0 ? $2 : 1/0):1 every ::1 with lines lw 1.5 title 'service', \\\n     ''"
          " using ($3 > 0 ? $3 : 1/0):1 every ::1 with lines lw 1.5 title 'echo responder'\n"
          "\n"
          "set output "
        + file("rate-vs-size.svg")
        + "\nset title 'Storm rate against the registry size'\n"
          "set xlabel 'radios registered in the storm'\n"
          "set ylabel 'acknowledgements per second'\n"
          "set logscale x\n"
          "set yrange [0:*]\n"
          "set key top right\n"
          // Room for the last size's tick label, which is centred on the right-hand edge.
          "set rmargin 6\n"
          "plot ";
    // One block of rate-vs-size.csv per line; the echo storms dashed.
    const char *separator = "";
    // Counts as gnuplot does, from 0, so the third series is read from the block with index 2.
    // That file needs no "every ::1", as its title lines start with # and are skipped as comments.
    int index = 0;
    for (const Figures::RateSeries &series : Figures::rateSeries(options, results)) {
        text += separator + file("rate-vs-size.csv") + " index " + std::to_string(index++)
            + " using 1:2 with linespoints lw 1.5" + (series.echo ? " dt 2" : "") + " title "
            + gnuplotString(series.title);
        // A backslash at the end of the line continues the plot command, so all series share one
        // graph.
        separator = ", \\\n     ";
    }
    return text + "\n";
}

} // namespace

bool Plots::draw(
    const std::string &directory, const BenchOptions &options, const BenchResults &results)
{
    if (!Figures::write(directory, options, results))
        return false;
    const std::string path = directory + "/plots.gp";
    std::ofstream out(path, std::ios::trunc);
    out << script(directory, options, results);
    // Closed before gnuplot starts, so that the whole script is on file; the check afterwards also
    // catches a failed open.
    out.close();
    if (out.fail()) {
        std::fprintf(stderr, "tavelle-bench: cannot write %s\n", path.c_str());
        return false;
    }

    // gnuplot is run directly, without a shell, on the script's path.
    char program[] = "gnuplot";
    // The argument array takes pointers to non-const char, hence a modifiable copy of the path and
    // an array for the program's name.
    std::string scriptPath = path;
    char *arguments[] = { program, scriptPath.data(), nullptr };
    pid_t pid = 0;
    // Searches PATH and returns the error number itself rather than setting errno. Without file
    // actions the child shares standard error, so gnuplot's own messages appear there.
    const int spawned = ::posix_spawnp(&pid, program, nullptr, nullptr, arguments, environ);
    if (spawned != 0) {
        std::fprintf(stderr,
            "tavelle-bench: cannot run gnuplot: %s (on Debian: apt-get install gnuplot-nox)\n",
            std::strerror(spawned));
        return false;
    }
    int status = 0;
    // A signal handled in this process can interrupt the wait; it is then repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // The exit code means something only after a normal exit, so a gnuplot killed by a signal is
    // counted as failed first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tavelle-bench: gnuplot failed on %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace Bench
