// tavelle-console-bench: the server time of the console's queries over a registry held in this
// process (the radio table's query and its JSON, as /api/radios answers them), and what the
// console's rings cost the path of each record and each change. Prints the figures; not a test.
//
//     tavelle-console-bench [--sizes N,...]     (default 1000000; at most 16777216)

#include "BenchClock.h"
#include "base/Log.h"
#include "console/LogRing.h"
#include "console/RadioHistory.h"
#include "console/RadioQuery.h"
#include "registry/Clock.h"
#include "registry/Outbox.h"
#include "registry/RadioIndex.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace TVL;

namespace {

constexpr quint32 MaximumRadios = 1u << 24;
constexpr int Repeats = 7;

// The radios of the benchmark's storms: ESN BE 4E C4 00 followed by i, address 127.1.0.0 + i,
// with SUIDs, states, contact times and attempts spread so that each filter and order has
// work to do.
void fill(RadioIndex &index, quint32 count)
{
    index.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        auto radio = std::make_shared<RadioEntry>();
        radio->esn = Esn { 0xBE, 0x4E, 0xC4, 0x00, quint8(i >> 24), quint8(i >> 16), quint8(i >> 8),
            quint8(i) };
        const quint32 unit = i % 100000;
        radio->primary.suid = Suid { 0xBE, 0xE0, quint8(i % 7), 0x01, quint8(unit >> 16),
            quint8(unit >> 8), quint8(unit) };
        radio->primary.ipAddress = HostAddress(0x7F010000 + i);
        radio->primary.services = { 1 };
        // Nine in ten Registered, the rest Unconfirmed or Lost.
        radio->availability = i % 10 == 0 ? Lost : i % 10 == 1 ? Unconfirmed : Registered;
        radio->lastContactTime = 1'780'000'000'000 + qint64((i * 2654435761u) % 43'200'000);
        radio->numDiscoveryAttempts = quint16(i % 4);
        index.addInOrder(radio);
    }
}

struct Timing
{
    double medianMs = 0;
    double worstMs = 0;
    qsizetype total = 0;
    size_t bytes = 0;
};

// The query parsed, run and written as the JSON body, Repeats times.
Timing measure(const RadioIndex &index, const DiscoverySchedule *inDoubt, const QString &parameters)
{
    QString error;
    const std::optional<RadioQuery> query = RadioQuery::parse(QUrlQuery(parameters), error);
    if (!query) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        std::exit(2);
    }
    std::vector<double> ms;
    Timing timing;
    for (int i = 0; i < Repeats; ++i) {
        const int64_t start = Bench::nowNs();
        const std::optional<RadioQuery> parsed = RadioQuery::parse(QUrlQuery(parameters), error);
        const RadioQuery::Page page = parsed->run(index, inDoubt);
        const QByteArray body
            = QJsonDocument(RadioQuery::toJson(page)).toJson(QJsonDocument::Compact);
        ms.push_back(double(Bench::nowNs() - start) / 1e6);
        timing.total = page.total;
        timing.bytes = size_t(body.size());
    }
    std::sort(ms.begin(), ms.end());
    timing.medianMs = ms[ms.size() / 2];
    timing.worstMs = ms.back();
    return timing;
}

// ns per log record that the observer adds, with a sink that writes nothing.
double logObserverNs(const Clock &clock)
{
    constexpr int Records = 1'000'000;
    const QString text = QStringLiteral(
        "Radio BE4EC40000012345 with SUID {WACN: 0xBEE00, System: 0x1, Unit: 0x3039} registered "
        "with address 127.1.48.57");
    const LogSink before = setLogSink([](LogType, const QString &) {});
    const auto run = [&text] {
        const int64_t start = Bench::nowNs();
        for (int i = 0; i < Records; ++i)
            logInformation(text);
        return double(Bench::nowNs() - start) / Records;
    };
    const double without = run();
    LogRing ring(clock);
    const LogObserver previous = setLogObserver(
        [&ring](LogType type, const QString &record) { ring.append(type, record); });
    const double with = run();
    setLogObserver(previous);
    setLogSink(before);
    return with - without;
}

// ns per change that the history costs: taken in, and moved to the ring at its group's commit,
// in groups of 512 as a storm makes them.
double historyNs(const RadioIndex &index, const Clock &clock)
{
    Outbox outbox;
    RadioHistory history(outbox, clock);
    const int64_t start = Bench::nowNs();
    size_t changes = 0;
    for (const auto &[esn, radio] : index.map()) {
        history.radioChanged(*radio);
        if (++changes % 512 == 0) {
            outbox.handOver();
            outbox.releaseCommitted();
        }
    }
    outbox.handOver();
    outbox.releaseCommitted();
    return double(Bench::nowNs() - start) / double(std::max<size_t>(changes, 1));
}

std::vector<quint32> parseSizes(int argc, char **argv)
{
    std::vector<quint32> sizes { 1'000'000 };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (const QString &part : QString::fromLocal8Bit(argv[++i]).split(u',')) {
                bool ok = false;
                const uint size = part.toUInt(&ok);
                if (!ok || size == 0 || size > MaximumRadios) {
                    std::fprintf(stderr, "--sizes: \"%s\" is not a count of 1 to %u radios\n",
                        qPrintable(part), MaximumRadios);
                    std::exit(2);
                }
                sizes.push_back(size);
            }
        } else {
            std::fprintf(stderr, "usage: tavelle-console-bench [--sizes N,...]\n");
            std::exit(argument == "--help" ? 0 : 2);
        }
    }
    return sizes;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const std::vector<quint32> sizes = parseSizes(argc, argv);
    const Clock clock;

    std::printf("Console queries: server time of /api/radios (query, page and JSON), median and "
                "worst of %d\n\n",
        Repeats);
    for (quint32 size : sizes) {
        RadioIndex index;
        std::fprintf(stderr, "filling %u radios...\n", size);
        fill(index, size);
        // The registry's schedule of the radios in doubt, which holds the Unconfirmed and Lost.
        DiscoverySchedule inDoubt;
        for (const auto &[esn, radio] : index.map())
            if (radio->availability != Registered)
                inDoubt.insert(radio.get());
        const struct
        {
            const char *what;
            QString parameters;
            bool schedule = false;
        } queries[] = {
            { "first page, ESN order", QString() },
            { "first page, ESN descending", QStringLiteral("order=desc") },
            { "ESN prefix, 256 radios", QStringLiteral("esn=be4ec400000000") },
            { "ESN prefix, 65,536 radios", QStringLiteral("esn=be4ec4000000") },
            { "ESN prefix, every radio", QStringLiteral("esn=be4ec4") },
            { "SUID (WACN, system, unit)", QStringLiteral("wacn=bee00&system=301&unit=3039") },
            { "address", QStringLiteral("address=127.1.48.57") },
            { "network /24", QStringLiteral("address=127.1.48.0/24") },
            { "network /16", QStringLiteral("address=127.1.0.0/16") },
            { "network /8 (walk)", QStringLiteral("address=127.0.0.0/8") },
            { "state Lost (a walk)", QStringLiteral("state=Lost") },
            { "state Lost (the discovery schedule)", QStringLiteral("state=Lost"), true },
            { "by last contact, newest first", QStringLiteral("sort=contact&order=desc") },
            { "by address, offset 10,000", QStringLiteral("sort=address&offset=10000") },
            { "ESN order, offset 500,000", QStringLiteral("offset=500000") },
        };
        std::printf("%u radios\n", size);
        std::printf(
            "%-38s %10s %10s %10s %8s\n", "query", "median ms", "worst ms", "total", "bytes");
        for (const auto &query : queries) {
            const Timing timing
                = measure(index, query.schedule ? &inDoubt : nullptr, query.parameters);
            std::printf("%-38s %10.3f %10.3f %10lld %8zu\n", query.what, timing.medianMs,
                timing.worstMs, qlonglong(timing.total), timing.bytes);
            std::fflush(stdout);
        }
        std::printf("\nradio history: %.0f ns per change (taken in and committed)\n\n",
            historyNs(index, clock));
    }
    std::printf(
        "log ring: %.1f ns per record added to log() by keeping it\n", logObserverNs(clock));
    return 0;
}
