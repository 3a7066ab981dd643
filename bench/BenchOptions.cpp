/*
 * Turns the command line into a BenchOptions, or into an exit code and something printed. The
 * parser starts from the struct's defaults, works out the service path and the temporary
 * directory, then walks argv from left to right, with small helpers for lists and seconds. A later
 * option overrides an earlier one for the same field, so --sizes after --quick keeps the sizes
 * given last. Number lists come out sorted and without repeats, and the benchmark relies on that
 * when it takes front() and back() as smallest and largest.
 */
#include "BenchOptions.h"

#include "RadioWire.h"
#include "service/VersionText.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace Bench {

namespace {

// A printf format whose single %s is the program's name, printed for --help and after a bad
// option. A literal percent sign added here must be doubled, and the defaults in the text have to
// be kept in step by hand with BenchOptions.h.
constexpr const char Usage[]
    = "Usage: %s [options]\n"
      "Runs the service binary on temporary data roots and prints its figures against\n"
      "baselines of the same run (see bench/README.md).\n"
      "\n"
      "  --service PATH       service binary (default: tavelle beside this program)\n"
      "  --sizes N,N,...      radios per storm (default 10000,1000000)\n"
      "  --windows W,W,...    registrations outstanding (default 64,1024)\n"
      "  --apps A,A,...       applications connected during a storm (default 0,16)\n"
      "  --dispatchers D,...  the service's event dispatchers, glib and/or unix (default glib)\n"
      "  --order ORDER        arrival order of the storms, esn or random (default esn)\n"
      "  --store STORE        where the service keeps its radios: sqlite, postgresql or both\n"
      "                       (default sqlite; postgresql starts a throw-away server)\n"
      "  --no-order-storms    leave out the four storms of new and known radios\n"
      "  --quick              --sizes 10000,100000 --windows 1024\n"
      "  --large              --sizes 10000,1000000,4000000 --windows 1024\n"
      "  --cap SECONDS        longest storm (default 300)\n"
      "  --sqlite-seconds S   time per SQLite journal mode (default 3)\n"
      "  --tmpdir DIR         where the temporary data roots go (default $TMPDIR or /tmp)\n"
      "  --port PORT          the service's UDP and TCP port (default: a free one per service)\n"
      "  --output DIR         also write the figures as figures.json and CSV tables there\n"
      "  --plot DIR           draw SVG figures there with gnuplot (and write their data)\n"
      "  --console-clients C  measure the console instead: storms without and with C users\n"
      "                       of the radios page and the overview, and its queries over HTTP\n"
      "  --console-pairs P    pairs of storms without and with them (default 2)\n"
      "  --version            print the version\n"
      "  --help               this text\n";

// Reads decimal numbers separated by commas, each within low .. high, and leaves them ascending
// and distinct: "1024,64,64" gives 64 and 1024. The caller must choose bounds that fit T, as the
// cast does not check. out is cleared first and may hold part of the list after a failure.
template <typename T>
bool parseList(std::string_view text, std::vector<T> &out, long low, long high)
{
    out.clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string item(text.substr(0, comma));
        char *end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        // An empty item needs its own test: strtol reads it as 0 and stops at the terminator,
        // which would pass as a number where low is 0, as for --apps.
        if (item.empty() || *end != '\0' || value < low || value > high)
            return false;
        out.push_back(T(value));
        // npos must be caught before adding 1: it would wrap to 0 and the last item would be read
        // again without end.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return !out.empty();
}

// "glib", "unix" or both, in the order given, each once.
bool parseDispatchers(std::string_view text, std::vector<std::string> &out)
{
    out.clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string item(text.substr(0, comma));
        // Unlike parseList, this refuses a repeated name and keeps the order, because the
        // stored-registry figures are taken with the first dispatcher.
        if ((item != "glib" && item != "unix")
            || std::find(out.begin(), out.end(), item) != out.end())
            return false;
        out.push_back(item);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return !out.empty();
}

bool parseSeconds(const char *text, double &out)
{
    char *end = nullptr;
    out = std::strtod(text, &end);
    // Empty text gives 0 and fails the test, as do infinity and NaN, for which one of the
    // comparisons is false.
    return *end == '\0' && out > 0 && out <= 3600;
}

} // namespace

std::optional<BenchOptions> BenchOptions::parse(int argc, char **argv, int &exitCode)
{
    BenchOptions options;
    std::error_code ignored;
    // The link resolves to the running executable, so the service beside it is found even when the
    // shell got the program through PATH; argv[0] serves if the link cannot be resolved.
    std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ignored);
    if (self.empty())
        self = argv[0];
    options.service = self.replace_filename("tavelle").string();
    const char *tmp = std::getenv("TMPDIR");
    options.temporaryParent = tmp && *tmp ? tmp : "/tmp";

    // Messages name the program as the user knows it, not by the path it was started from.
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    // Set ahead of the loop so that each error return below carries 2; help, version and a
    // complete parse set 0 themselves.
    exitCode = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        // A look ahead that consumes nothing: i moves past the value at the end of the loop, which
        // options without one skip by continue or return.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool valid = true;
        if (argument == "--help" || argument == "-h") {
            std::fprintf(stderr, Usage, program.c_str());
            exitCode = 0;
            return std::nullopt;
        } else if (argument == "--version") {
            std::printf("%s %s\n", program.c_str(), TVL::VersionText);
            exitCode = 0;
            return std::nullopt;
        } else if (argument == "--quick") {
            options.sizes = { 10000, 100000 };
            options.windows = { 1024 };
            continue;
        } else if (argument == "--no-order-storms") {
            options.orderStorms = false;
            continue;
        } else if (argument == "--large") {
            // A registry four times the default's largest, at the one window where the service
            // is fastest: the storms of four million at the narrow window would add half an hour.
            options.sizes = { 10000, 1000000, 4000000 };
            options.windows = { 1024 };
            continue;
        } else if (!value) {
            // Options that take no value must be tested above this branch, or they would be
            // refused as the last argument.
            valid = false;
        } else if (argument == "--service") {
            options.service = value;
        } else if (argument == "--sizes") {
            valid = parseList(value, options.sizes, 1, long(RadioWire::MaxRadios));
        } else if (argument == "--windows") {
            valid = parseList(value, options.windows, 1, 1 << 20);
        } else if (argument == "--apps") {
            // Up to past the service's default maximumApplications (1,024).
            valid = parseList(value, options.applications, 0, 4096);
        } else if (argument == "--dispatchers") {
            valid = parseDispatchers(value, options.dispatchers);
        } else if (argument == "--order") {
            const std::string_view order(value);
            valid = order == "esn" || order == "random";
            options.order = order == "random" ? ArrivalOrder::Random : ArrivalOrder::Esn;
        } else if (argument == "--store") {
            const std::string_view store(value);
            valid = store == "sqlite" || store == "postgresql" || store == "both";
            if (store == "both")
                options.stores = { "sqlite", "postgresql" };
            else
                options.stores = { std::string(store) };
        } else if (argument == "--cap") {
            valid = parseSeconds(value, options.capSeconds);
        } else if (argument == "--sqlite-seconds") {
            valid = parseSeconds(value, options.sqliteSeconds);
        } else if (argument == "--tmpdir") {
            options.temporaryParent = value;
        } else if (argument == "--port") {
            std::vector<uint16_t> port;
            // parseList would accept "80,443" and sort it, so a comma is refused first. 0 is
            // refused as well; a free port is had by leaving the option out.
            valid = std::string_view(value).find(',') == std::string_view::npos
                && parseList(value, port, 1, 65535);
            options.port = valid ? port.front() : 0;
        } else if (argument == "--console-clients" || argument == "--console-pairs") {
            // Each user holds two WebSockets and a session: the console serves 64 of each.
            std::vector<int> count;
            const bool clients = argument == "--console-clients";
            valid = std::string_view(value).find(',') == std::string_view::npos
                && parseList(value, count, 1, clients ? 30 : 10);
            (clients ? options.consoleClients : options.consolePairs) = valid ? count.front() : 0;
        } else if (argument == "--output" || argument == "--plot") {
            // An empty directory means no such output in BenchOptions, so an empty value is
            // refused instead of silently turning the option off.
            valid = *value != '\0';
            (argument == "--output" ? options.outputDirectory : options.plotDirectory) = value;
        } else {
            valid = false;
        }
        if (!valid) {
            std::fprintf(stderr, "%s: bad or incomplete option %s\n", program.c_str(), argv[i]);
            std::fprintf(stderr, Usage, program.c_str());
            return std::nullopt;
        }
        ++i;
    }
    // Checked after the loop because the options may come in either order; exitCode is still 2
    // here.
    if (options.consoleClients > 0
        && (!options.outputDirectory.empty() || !options.plotDirectory.empty())) {
        std::fprintf(stderr,
            "%s: --console-clients prints its figures only: leave out --output and --plot\n",
            program.c_str());
        return std::nullopt;
    }
    exitCode = 0;
    return options;
}

} // namespace Bench
