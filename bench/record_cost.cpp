// tavelle-record-cost: what one "registered" record costs on its way into the event log, in
// nanoseconds, the two ways it can be built:
// - as text: a QString put together from the ESN's, the SUID's and the address's texts, logged
//   through log() and converted to UTF-8 by the event log (how the service built it before);
// - as bytes: written in UTF-8 on the stack and logged through logUtf8() (how it builds it now).
// Both go through the same sinks the service installs, into standard error's foreground
// records, written out every 64 records as the event loop does after a batch of datagrams.
// Point standard error at /dev/null or a file. Before timing, it checks that both ways give the
// same text for every record it times.
//
//     tavelle-record-cost [RECORDS [ROUNDS]] 2>/dev/null

#include "base/IdentifierText.h"
#include "base/Log.h"
#include "qtservice/EventLog.h"
#include "registry/RegistrationRecords.h"

#include <QCoreApplication>
#include <QStringBuilder>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace TVL;

namespace {

struct Sample
{
    Esn esn;
    Suid suid;
    HostAddress address;
};

QString asText(const Sample &s)
{
    return u"Radio " % esnToString(s.esn) % u" with SUID " % suidToString(s.suid)
        % u" registered with address " % s.address.toString();
}

QByteArrayView asBytes(const Sample &s, char (&text)[RegistrationRecordMaxLength])
{
    return QByteArrayView(
        text, writeRegistrationRecord(text, s.esn, s.suid, s.address, false) - text);
}

// Nanoseconds per record of one pass over the samples.
template <typename LogOne> double pass(const std::vector<Sample> &samples, LogOne logOne)
{
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < samples.size(); ++i) {
        logOne(samples[i]);
        if (i % 64 == 63)
            flushLog();
    }
    flushLog();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / double(samples.size());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (records == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [RECORDS [ROUNDS]]\n", argv[0]);
        return 2;
    }

    // Radios with ESNs, SUIDs and loopback addresses of every length, drawn from a fixed seed.
    std::mt19937_64 random(29);
    std::vector<Sample> samples(records);
    for (Sample &s : samples) {
        const quint64 esn = random();
        const quint64 suid = random();
        for (int i = 0; i < 8; ++i)
            s.esn[size_t(i)] = quint8(esn >> (8 * i));
        for (int i = 0; i < 7; ++i)
            s.suid[size_t(i)] = random() % 4 ? quint8(suid >> (8 * i)) : 0;
        s.address = HostAddress(0x7F000000 | quint32(random() & 0xFFFFFF));
    }
    for (const Sample &s : samples) {
        char text[RegistrationRecordMaxLength];
        if (asText(s).toUtf8() != asBytes(s, text)) {
            std::printf("the two ways differ: \"%s\" against \"%s\"\n", qPrintable(asText(s)),
                asBytes(s, text).toByteArray().constData());
            return 1;
        }
    }

    // The sinks the service object installs.
    setLogSink([](LogType type, const QString &text) {
        EventLog::write(QtServiceBase::MessageType(type), text);
    });
    setLogUtf8Sink([](LogType type, QByteArrayView text) {
        EventLog::writeUtf8(QtServiceBase::MessageType(type), text);
    });
    setLogFlush([] { EventLog::flush(); });

    std::vector<double> text;
    std::vector<double> bytes;
    for (int round = 0; round < rounds; ++round) {
        text.push_back(pass(samples, [](const Sample &s) { logInformation(asText(s)); }));
        bytes.push_back(pass(samples, [](const Sample &s) {
            char buffer[RegistrationRecordMaxLength];
            logUtf8(LogType::Information, asBytes(s, buffer));
        }));
    }
    std::printf("%zu records, %d rounds, ns per record (least / median)\n", records, rounds);
    std::printf(
        "as text   %7.0f / %7.0f\n", *std::min_element(text.begin(), text.end()), median(text));
    std::printf(
        "as bytes  %7.0f / %7.0f\n", *std::min_element(bytes.begin(), bytes.end()), median(bytes));
    return 0;
}
