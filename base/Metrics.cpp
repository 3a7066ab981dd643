/*
 * Keeps running totals of what the service does and renders them as text in the Prometheus
 * exposition format. Counters and histograms live in a Metrics object and grow with each event,
 * while values that only hold for the moment come in through Gauges, which the caller fills before
 * it calls exposition(). That method changes nothing and sends both kinds through a Writer, which
 * collects the text in one buffer. Nothing here locks, so updates and rendering must not run at
 * the same time on different threads.
 */
#include "base/Metrics.h"

#include <charconv>

namespace TVL {

namespace {

// The shortest text that reads back as the same double: 0.0005, not 0.00050000000000000001.
QByteArray number(double value)
{
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room and its error code needs no check.
    char text[32];
    const std::to_chars_result end
        = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
    return QByteArray(text, end.ptr - text);
}

// A label's value as the exposition format writes it: a path may hold any of the three.
QByteArray labelValue(const QByteArray &value)
{
    QByteArray escaped = value;
    // The backslash goes first: replaced later, it would double the backslashes that the other two
    // replacements put in. The value a"b becomes a\"b.
    return escaped.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
}

// Builds the exposition by appending. A metric's family() comes once, directly before its samples,
// because the format wants the samples of one name together under a single header; counter(),
// gauge() and histogram() do both steps, while a metric with labels calls family() and then
// labelled() for each label value.
class Writer
{
public:
    void family(const char *name, const char *type, const char *help)
    {
        text += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    void sample(const QByteArray &name, const QByteArray &value)
    {
        text += name + ' ' + value + '\n';
    }
    // Whole numbers are written digit by digit, not through number(), so a large count neither
    // loses precision nor turns into exponent form.
    void sample(const QByteArray &name, quint64 value) { sample(name, QByteArray::number(value)); }
    void labelled(const char *name, const char *label, const QByteArray &labelValue, quint64 value)
    {
        sample(QByteArray(name) + '{' + label + "=\"" + labelValue + "\"}", value);
    }
    void counter(const char *name, const char *help, quint64 value)
    {
        family(name, "counter", help);
        sample(name, value);
    }
    // For a counter that is not a whole number, such as CPU seconds, already turned into text by
    // the caller.
    void counter(const char *name, const char *help, const QByteArray &value)
    {
        family(name, "counter", help);
        sample(name, value);
    }
    void gauge(const char *name, const char *help, const QByteArray &value)
    {
        family(name, "gauge", help);
        sample(name, value);
    }
    void histogram(const char *name, const char *help, const Metrics::Histogram &histogram)
    {
        family(name, "histogram", help);
        // observe() counts a value in one bucket only, but the format wants each bucket to include
        // all smaller ones, so the sum is made here. Bounds 1 and 5 with counts 2 and 3 and a
        // total of 6 give 2, 5 and, for +Inf, 6.
        quint64 cumulative = 0;
        for (size_t i = 0; i < histogram.bounds.size(); ++i) {
            cumulative += histogram.counts[i];
            sample(QByteArray(name) + "_bucket{le=\"" + number(histogram.bounds[i]) + "\"}",
                cumulative);
        }
        // Taken from the total, not from the running sum, which lacks the values above the last
        // bound.
        sample(QByteArray(name) + "_bucket{le=\"+Inf\"}", histogram.count);
        sample(QByteArray(name) + "_sum", number(histogram.sum));
        sample(QByteArray(name) + "_count", histogram.count);
    }

    QByteArray text;
};

} // namespace

// Inside the parentheses bounds is the parameter, not the member, so counts gets its size
// whichever member is initialized first. The bounds have to be given in ascending order, which
// observe() and the cumulative output rely on.
Metrics::Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds(bounds), counts(bounds.size(), 0)
{
}

void Metrics::Histogram::observe(double value)
{
    // The first bound not below the value takes it, and a value equal to a bound belongs to that
    // bound. With bounds 1 and 5, a 3 goes to the second bucket, while a 9 goes to none and shows
    // only in count and sum.
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (value <= bounds[i]) {
            ++counts[i];
            break;
        }
    }
    ++count;
    sum += value;
}

// Built on the first call and shared by all callers from then on.
Metrics &Metrics::global()
{
    static Metrics metrics;
    return metrics;
}

// Assigns a fresh object over this one instead of replacing it, so references obtained from
// global() stay valid.
void Metrics::reset()
{
    *this = Metrics();
}

Metrics::StoreError Metrics::storeErrorKind(const QString &text)
{
    // Matched at the start of the text, so details may follow freely, but rewording the beginning
    // of a message moves its errors to OtherError. Several prefixes may share one kind.
    static const std::pair<const char *, StoreError> prefixes[] = {
        { "Database insert error", InsertError },
        { "Database write error", WriteError },
        { "Database delete error", DeleteError },
        { "Database read error", ReadError },
        { "Database file ", ReadError },
        { "Database schema", SchemaError },
        { "Database error: unable to continue", SchemaError },
        { "Database backup failed", SchemaError },
    };
    for (const auto &[prefix, kind] : prefixes)
        if (text.startsWith(QLatin1StringView(prefix)))
            return kind;
    return OtherError;
}

void Metrics::countStoreError(const QString &text)
{
    // The kind is the index into the array, which ties the order of the labels in exposition() to
    // the order of the enumerators.
    ++storeErrors[storeErrorKind(text)];
    lastStoreError = text;
}

QByteArray Metrics::exposition(const Gauges &gauges) const
{
    Writer w;
    w.family("tavelle_datagrams_received_total", "counter",
        "Radio datagrams received, by what they asked for.");
    // Paired with datagrams by position: the order must be that of the array's indexes, and a
    // longer array needs a further name here, or the loop reads past the end.
    static const char *const kinds[]
        = { "registration", "deregistration_by_esn", "deregistration_by_address", "refused" };
    for (size_t i = 0; i < datagrams.size(); ++i)
        w.labelled("tavelle_datagrams_received_total", "kind", kinds[i], datagrams[i]);
    w.family("tavelle_datagrams_refused_total", "counter", "Radio datagrams refused, by reason.");
    // Paired with refusals by position, under the same rule as the kinds above.
    static const char *const reasons[]
        = { "invalid_message", "invalid_opcode_for_version", "invalid_length", "unknown_opcode" };
    for (size_t i = 0; i < refusals.size(); ++i)
        w.labelled("tavelle_datagrams_refused_total", "reason", reasons[i], refusals[i]);
    w.family(
        "tavelle_registrations_total", "counter", "Registrations handled, primary and secondary.");
    w.labelled("tavelle_registrations_total", "registration", "primary", primaryRegistrations);
    w.labelled("tavelle_registrations_total", "registration", "secondary", secondaryRegistrations);
    w.counter("tavelle_deregistrations_total", "Registrations ended by a deregistration.",
        deregistrations);
    w.counter("tavelle_displacements_total",
        "Radios deregistered because another radio registered with their address.", displacements);
    w.counter("tavelle_log_records_skipped_total",
        "Registration and deregistration records that logRegistrations left out of the log.",
        logRecordsSkipped);
    w.counter("tavelle_probes_sent_total", "Discovery probes sent.", probesSent);
    w.counter("tavelle_radios_given_up_total",
        "Radios given up after their probes went unanswered.", radiosGivenUp);
    w.counter("tavelle_secondary_lapses_total",
        "Secondary registrations that lapsed without renewal.", secondaryLapses);
    w.family("tavelle_radios", "gauge", "Radios with a primary registration, by availability.");
    // The three availabilities are samples of one family, so a query can add them up to all radios
    // with a primary registration.
    w.labelled("tavelle_radios", "availability", "registered", quint64(gauges.registered));
    w.labelled("tavelle_radios", "availability", "unconfirmed", quint64(gauges.unconfirmed));
    w.labelled("tavelle_radios", "availability", "lost", quint64(gauges.lost));
    w.gauge("tavelle_applications_connected", "Client applications connected.",
        QByteArray::number(gauges.applicationsConnected));
    w.counter("tavelle_application_messages_sent_total", "Messages sent to client applications.",
        applicationMessagesSent);
    w.counter("tavelle_application_bytes_sent_total", "Bytes sent to client applications.",
        applicationBytesSent);
    w.counter("tavelle_application_cutoffs_total",
        "Client applications cut off for not reading what they were sent.", applicationCutOffs);
    w.family("tavelle_rediscovery_requests_total", "counter",
        "RediscoveryRequests from client applications, by whether they were taken or refused "
        "past maximumRediscoveryRate.");
    // Indexed by enumerator, not by a loop, so the label stays with its count even if the
    // enumerators change order.
    w.labelled("tavelle_rediscovery_requests_total", "outcome", "accepted",
        rediscoveryRequests[RediscoveryAccepted]);
    w.labelled("tavelle_rediscovery_requests_total", "outcome", "refused",
        rediscoveryRequests[RediscoveryRefused]);
    w.counter(
        "tavelle_store_commits_total", "Transactions committed to the database.", storeCommits);
    w.histogram("tavelle_store_commit_duration_seconds", "Time one commit took.", commitDuration);
    w.histogram("tavelle_store_group_writes", "Store writes in one committed group.", groupSize);
    w.family("tavelle_store_errors_total", "counter", "Database errors, by what failed.");
    // The declared size makes a surplus label a compile error, but a missing one would be a null
    // pointer.
    static const char *const storeErrorLabels[StoreErrorKinds]
        = { "insert", "write", "delete", "read", "schema", "other" };
    for (size_t i = 0; i < storeErrors.size(); ++i)
        w.labelled("tavelle_store_errors_total", "error", storeErrorLabels[i], storeErrors[i]);
    w.gauge("tavelle_startup_load_duration_seconds",
        "Time the last start took to load the stored radios.", number(loadSeconds));
    w.gauge("tavelle_radios_in_doubt",
        "Radios waiting for a probe: Unconfirmed and Lost ones in the discovery schedule.",
        QByteArray::number(gauges.inDoubt));
    w.gauge("tavelle_active",
        "1 while this instance answers radios and applications; 0 while it stands by for the "
        "lead of a shared PostgreSQL store.",
        gauges.active ? "1" : "0");
    w.gauge("tavelle_paused", "1 while probing is paused (tavelle -p), else 0.",
        gauges.paused ? "1" : "0");
    w.gauge("tavelle_store_last_commit_timestamp_seconds",
        "When a transaction was last committed to the database; 0 for none since the start.",
        number(gauges.lastCommitSeconds));
    w.gauge("tavelle_store_failing",
        "1 while the last transaction failed and the database does not hold what the service "
        "was told, else 0.",
        gauges.storeFailing ? "1" : "0");
    w.gauge("tavelle_database_size_bytes", "Bytes of the database file and its write-ahead log.",
        QByteArray::number(gauges.databaseBytes));
    w.family("tavelle_store_info", "gauge",
        "Always 1; the engine that keeps the radios and where it keeps them.");
    // labelled() writes a single label, so the two are put together here, each value escaped
    // because it is free text that may hold quotes or backslashes.
    w.sample("tavelle_store_info{engine=\"" + labelValue(gauges.storeEngine) + "\",location=\""
            + labelValue(gauges.storeLocation) + "\"}",
        1);
    w.gauge("tavelle_store_last_commit_duration_seconds",
        "How long the last committed transaction took; 0 for none since the start.",
        number(gauges.lastCommitDurationSeconds));
    w.gauge("tavelle_application_queued_bytes",
        "Bytes waiting to go out to client applications, all of them together.",
        QByteArray::number(gauges.applicationQueuedBytes));
    w.gauge("tavelle_application_queue_limit_bytes",
        "maximumQueuedBytes: past it the applications with the most waiting are cut off.",
        QByteArray::number(gauges.applicationQueueLimitBytes));
    w.family("tavelle_build_info", "gauge", "Always 1; the version built into the program.");
    w.labelled("tavelle_build_info", "version", gauges.version, 1);

    // The standard process figures, as every Prometheus client library names them.
    const ProcessFigures &process = gauges.process;
    // A negative figure is left out together with its header, instead of showing a false value;
    // zero counts as a real reading and is written. The same goes for the figures below, each on
    // its own.
    if (process.cpuSeconds >= 0)
        w.counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            number(process.cpuSeconds));
    if (process.residentBytes >= 0)
        w.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
            QByteArray::number(process.residentBytes));
    if (process.virtualBytes >= 0)
        w.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
            QByteArray::number(process.virtualBytes));
    if (process.openDescriptors >= 0)
        w.gauge("process_open_fds", "Number of open file descriptors.",
            QByteArray::number(process.openDescriptors));
    if (process.maximumDescriptors >= 0)
        w.gauge("process_max_fds", "Maximum number of open file descriptors.",
            QByteArray::number(process.maximumDescriptors));
    if (process.startTimeSeconds >= 0)
        w.gauge("process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.",
            number(process.startTimeSeconds));
    return w.text;
}

} // namespace TVL
