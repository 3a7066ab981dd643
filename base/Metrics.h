#pragma once

#include "base/ProcessFigures.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <initializer_list>
#include <vector>

namespace TVL {

// The service's figures for a monitoring system, counted where things happen and written out in
// the Prometheus text exposition format. Counting is a plain increment on the one event-loop
// thread, so a registration storm pays nothing it could measure. One process-wide set, as the log
// is: the subsystems count into it without being handed it.
class Metrics
{
public:
    // The datagram kinds and refusal reasons, in their label order.
    enum DatagramKind { Registration, DeregistrationByEsn, DeregistrationByAddress, Refused };
    enum RefusalReason { InvalidMessage, InvalidOpcodeForVersion, InvalidLength, UnknownOpcode };
    // What became of the applications' RediscoveryRequests, in their label order.
    enum RediscoveryOutcome { RediscoveryAccepted, RediscoveryRefused };
    // The store's errors by what failed, in their label order: a fixed set, so that a text
    // never becomes a label of its own.
    enum StoreError { InsertError, WriteError, DeleteError, ReadError, SchemaError, OtherError };
    static constexpr size_t StoreErrorKinds = OtherError + 1;
    // The kind of a store error's log text.
    static StoreError storeErrorKind(const QString &text);

    // A histogram with fixed upper bounds; observations above the last fall only in +Inf.
    class Histogram
    {
    public:
        explicit Histogram(std::initializer_list<double> bounds);
        void observe(double value);

        std::vector<double> bounds;
        std::vector<quint64> counts; // one per bound, not cumulative
        quint64 count = 0;
        double sum = 0;
    };

    static Metrics &global();

    // The gauges the exposition reads at the moment it is written.
    struct Gauges
    {
        qint64 registered = 0;
        qint64 unconfirmed = 0;
        qint64 lost = 0;
        qint64 applicationsConnected = 0;
        // Radios waiting for a probe, and whether probing is paused (-p).
        qint64 inDoubt = 0;
        bool paused = false;
        // Whether this instance answers radios and applications: always, but for a standby on
        // a shared PostgreSQL store.
        bool active = true;
        // The last commit, in seconds since the epoch; 0 for none since the start.
        double lastCommitSeconds = 0;
        // Whether the last transaction failed, so that what the store was given is not on the
        // disk yet.
        bool storeFailing = false;
        // The database file and its write-ahead log together.
        qint64 databaseBytes = 0;
        // Which engine keeps the radios and where (password-free), and how long the last commit
        // took.
        QByteArray storeEngine {};
        QByteArray storeLocation {};
        double lastCommitDurationSeconds = 0;
        // What waits to go out to the applications, all of them together, and the bound past
        // which the ones with the most waiting are cut off.
        qint64 applicationQueuedBytes = 0;
        qint64 applicationQueueLimitBytes = 0;
        // The version line's number part, as every program prints it ("1.38.3 Build 27").
        QByteArray version {};
        ProcessFigures process {};
    };
    // The exposition, every figure with its HELP and TYPE lines.
    QByteArray exposition(const Gauges &gauges) const;
    // Back to zero, for tests.
    void reset();
    // One more store error of this text, counted by its kind; the text becomes the last one.
    void countStoreError(const QString &text);

    std::array<quint64, 4> datagrams {};
    std::array<quint64, 4> refusals {};
    std::array<quint64, 2> rediscoveryRequests {};
    quint64 primaryRegistrations = 0;
    quint64 secondaryRegistrations = 0;
    quint64 deregistrations = 0;
    quint64 displacements = 0;
    // Registration records that logRegistrations left out of the log.
    quint64 logRecordsSkipped = 0;
    quint64 probesSent = 0;
    quint64 radiosGivenUp = 0;
    quint64 secondaryLapses = 0;
    quint64 applicationMessagesSent = 0;
    quint64 applicationBytesSent = 0;
    quint64 applicationCutOffs = 0;
    quint64 storeCommits = 0;
    Histogram commitDuration { 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
        2.5 };
    Histogram groupSize { 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024 };
    std::array<quint64, StoreErrorKinds> storeErrors {};
    // The text of the last store error, empty when there has been none.
    QString lastStoreError;
    double loadSeconds = 0;
};

} // namespace TVL
