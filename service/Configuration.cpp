/*
 * Reads the service's INI file into a Configuration and gathers whatever is wrong with it as a
 * list of problems, so that a bad file still yields a result. One table of rows drives the work:
 * each row knows how to read its key through a Value, which reports problems, and how to show the
 * value in effect. The read checks the file, looks for repeated keys in its raw text, runs the
 * rows over the defaults, and then checks what no single row can see: two limits against each
 * other, unknown keys and unread sections. The texts for the log, the refusal and the listing of
 * keys are built afterwards from the same rows and problems.
 */
#include "service/Configuration.h"

#include "application/ApplicationManager.h"
#include "service/RadioCost.h"
#include "service/StoreChoice.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <limits>
#include <map>

namespace TVL {

using namespace Qt::StringLiterals;

namespace {

using Problem = Configuration::Problem;

// The maximumQueuedBytes row raises smaller values to this minimum and explains it as what one
// application may have waiting. The assertion keeps that explanation true: changing one of the two
// constants alone stops the build.
static_assert(Configuration::MinimumQueuedBytes == ApplicationManager::MinimumWriteBound);

// The two keys whose values are checked together, after each has been read.
const QString MaximumApplicationsKey = u"maximumApplications"_s;
const QString MaximumQueuedBytesKey = u"maximumQueuedBytes"_s;

// The value as the file gives it: an INI value with a comma reads as a list.
QString givenText(const QVariant &value)
{
    // QVariant turns a string list into text only when it has exactly one entry, and gives an
    // empty string otherwise. Joined again, a value written as a,b is quoted whole in the messages
    // and kept whole where it is taken as text, such as a path.
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(u',');
    return value.toString();
}

// One key's value as the file gives it, and where the reading puts what is wrong with it.
class Value
{
public:
    Value(const QString &key, const QVariant &value, QList<Problem> &problems)
        : key(key), value(value), problems(problems)
    {
    }

    QString given() const { return givenText(value); }
    // The long-standing unsigned reading: 0 for a value that is not a number.
    uint number() const { return value.toUInt(); }

    // A '#' is the usual cause of a value that cannot be read: QSettings knows no comment
    // after a value, and reads the comment into it.
    QString commentProblem() const
    {
        return given().contains(u'#')
            ? u"holds a comment ('#' begins no comment in tvl.cfg; a comment begins with ';')"_s
            : QString();
    }

    // A value that cannot be used as given: reason says why, used what the reading takes
    // instead.
    void refuse(const QString &reason, const QString &used) const
    {
        // The three texts go into one arg() call, which fills the places in a single pass. With
        // chained calls a '%3' inside the given value would itself be taken for a place to fill.
        const QString refusal
            = u"Configuration key %1: the value '%2' %3"_s.arg(key, given(), reason);
        // The text has to begin with the refusal, followed by a separator of exactly two
        // characters, because foregroundOutcome() cuts off that much to leave the outcome.
        problems.append({ refusal + u"; "_s + used, refusal, false });
    }
    // Reports a value that is used as given but deserves notice. The refusal stays empty, so
    // refusalText() passes over it, and the last field is true, where the other problems set
    // false.
    void advise(const QString &reason, const QString &used) const
    {
        problems.append(
            { u"Configuration key %1: the value '%2' %3; %4"_s.arg(key, given(), reason, used),
                QString(), true });
    }

    // Why an unsigned value of at most limit cannot be used as given, or empty when it can.
    QString unsignedProblem(quint64 limit) const
    {
        const QString text = given().trimmed();
        // The comment is looked for before the number, since a value with a '#' behind its digits
        // fails as a number too, and "is not a number" would hide the cause.
        if (const QString comment = commentProblem(); !comment.isEmpty())
            return comment;
        bool number = false;
        value.toUInt(&number);
        if (!number) {
            // Reached only when the conversion failed, this picks the wording: '-5' is told as
            // negative, while '-' alone or '-5x' is told as not a number.
            const bool negative = text.startsWith(u'-') && text.size() > 1
                && std::all_of(text.begin() + 1, text.end(), [](QChar c) { return c.isDigit(); });
            return negative ? u"is negative"_s : u"is not a number"_s;
        }
        // The text is read again at 64 bits so that the limit is held against the whole number:
        // 70000 fits an unsigned value but exceeds a port's limit of 65535.
        if (text.toULongLong() > limit)
            return u"is out of range (0 to %1)"_s.arg(limit);
        return QString();
    }

    // The long-standing reading of a port: the low 16 bits of the unsigned value, 0 for one
    // that is not a number.
    quint16 port() const
    {
        // The port is worked out before the check and returned whatever the check finds; the check
        // only adds the message. So 70000 gives 70000 - 65536 = 4464, and 65536 gives 0, as does a
        // value that is no number. A plain 0 passes without a message.
        const quint16 port = quint16(number());
        if (const QString problem = unsignedProblem(std::numeric_limits<quint16>::max());
            !problem.isEmpty())
            refuse(problem,
                u"%1 is used%2"_s.arg(port).arg(
                    port == 0 ? u": the system picks the port"_s : u", its low 16 bits"_s));
        return port;
    }

    // An address of the protocol given (any IP address when none is); a Null address when the
    // value is not one, which binds nothing.
    QHostAddress address(
        std::optional<QAbstractSocket::NetworkLayerProtocol> protocol, const QString &used) const
    {
        const QHostAddress address(given().trimmed());
        // Two cases are refused alike: text that is no address, and an address of another family
        // than the row asks for, such as an IPv6 one for the radio socket. The caller decides what
        // the Null result leads to: the metrics and console rows keep the address they had, the
        // radio and application rows store the Null.
        if (address.isNull() || (protocol && address.protocol() != *protocol)) {
            const QString comment = commentProblem();
            refuse(comment.isEmpty()
                    ? (protocol ? u"is not an IPv4 address"_s : u"is not an IP address"_s)
                    : comment,
                used);
            return QHostAddress();
        }
        return address;
    }

    // The prefixes listed, or nothing when an entry is not one: a list with a mistyped prefix
    // is neither read as every address, which would open the socket to all, nor as the other
    // prefixes, which would quietly shut out the peers the mistyped one was meant to admit.
    std::optional<NetworkAllowlist> networks() const
    {
        // QSettings splits a value at its commas; blanks separate entries too.
        const QStringList entries = value.toStringList().join(u' ').split(u' ', Qt::SkipEmptyParts);
        QStringList errors;
        const NetworkAllowlist networks = NetworkAllowlist::parse(entries, &errors);
        const QString unbound = u"the socket is not bound"_s;
        // The order of the tests chooses the most telling reason. A comment comes first, because
        // its words would otherwise be listed as mistyped prefixes; then an empty list; then a
        // single wrong entry, which the quoted value already shows. Only a longer list names its
        // wrong entries one by one.
        if (const QString comment = commentProblem(); !comment.isEmpty())
            refuse(comment, unbound);
        else if (entries.isEmpty())
            refuse(u"lists no network prefix"_s, unbound);
        else if (errors.size() == 1 && entries.size() == 1)
            refuse(u"is not an IPv4 network prefix"_s, unbound);
        else if (!errors.isEmpty())
            refuse(u"holds %1, which %2 not an IPv4 network prefix"_s.arg(
                       u"'"_s + errors.join(u"', '"_s) + u"'"_s,
                       errors.size() == 1 ? u"is"_s : u"are"_s),
                unbound);
        else
            return networks;
        // Nothing is returned in each refused case, which a caller can tell from a list that was
        // read; the two rows that call this then make their socket's address Null.
        return std::nullopt;
    }

    // A positive count of at most the type's largest, at least least; a value below least is
    // raised to it, one that is not a positive number keeps the default, whose cost the
    // Warning then adds when given.
    template <typename T>
    void maximum(T &used, T least, const QString &why, const QString &cost = QString()) const
    {
        bool ok = false;
        // Read as a signed 64-bit number, so that a negative value, or one too large for T, is
        // seen as what it is and refused instead of wrapping round to some other count.
        const qint64 number = given().trimmed().toLongLong(&ok);
        // The tests run from left to right: the number is known to be positive before it is cast
        // to unsigned, so a negative one cannot pass for a huge one. The last test ensures that
        // the conversion to T below loses nothing.
        if (!ok || number <= 0 || quint64(number) > quint64(std::numeric_limits<T>::max())) {
            const QString comment = commentProblem();
            // Nothing has been assigned yet, so used still holds the default, and that is the
            // value the message names.
            refuse(comment.isEmpty() ? u"is not a positive number"_s : comment,
                u"%1 is used%2"_s.arg(used).arg(cost));
        } else if (number < qint64(least)) {
            // A number that is merely too small shows what was wanted, so it is raised to the
            // least value and not replaced by the default. Rows whose least value is 1 may pass an
            // empty reason, because anything below 1 was refused above and this branch does not
            // run for them.
            refuse(u"is below %1, %2"_s.arg(least).arg(why), u"%1 is used"_s.arg(least));
            used = least;
        } else {
            used = T(number);
        }
    }

private:
    // These are references, not copies, so a Value must not outlive the key, the variant and the
    // list it was built from. Configuration::read() makes it as a temporary for a single call of a
    // row's reader; a reader must not keep it.
    const QString &key;
    const QVariant &value;
    QList<Problem> &problems;
};

QString fileText(const QString &path)
{
    return path.isEmpty() ? u"(not set)"_s : path;
}

QString addressText(const QHostAddress &address)
{
    // Null is tested first because it is how the readers mark a socket that is to stay closed; the
    // operator sees that said in words instead of an empty value.
    if (address.isNull())
        return u"(none: the socket is not bound)"_s;
    if (address == QHostAddress(QHostAddress::AnyIPv4))
        return u"0.0.0.0 (every IPv4 address)"_s;
    return address.toString();
}

// One key of tvl.cfg, whole: its name; its default and its meaning, as the README's table gives
// them; how a value given is read, with the range it may take and the Warning's wording when it
// cannot be used as given; and the value in effect, as --check-config prints it. A new key is a
// new row.
struct Key
{
    QString name;
    QString defaultText;
    QString meaning;
    // Plain function pointers, so the lambdas in the table can capture nothing. A reader works
    // only on the Configuration it is given and reports through the Value, and the effective text
    // is made from the Configuration alone, whether the value came from the file or is a default.
    void (*read)(Configuration &, const Value &);
    QString (*effective)(const Configuration &);
};

// Every key the service reads, in the order the effective values are listed.
const QList<Key> &keys()
{
    // The rows are built once, on the first call, and shared by every later one. Their order
    // matters beyond the listing: the readers run in it, and the two network rows rely on their
    // address rows having run before them.
    static const QList<Key> rows = [] {
        // The default texts of the limits are taken from default-built settings instead of being
        // typed in, so they follow a change made there.
        const ProtectionSettings defaults;
        return QList<Key> {
            { u"minimumDiscoveryPeriod"_s,
                QString::number(Configuration::DefaultMinimumDiscoveryPeriod),
                u"least seconds between two probes, whichever radios they go to"_s,
                [](Configuration &c, const Value &value) {
                    const QString problem
                        = value.unsignedProblem(std::numeric_limits<quint32>::max());
                    // The value is taken whatever the check found, so a word instead of a number
                    // gives 0, and with it probes that are not paced, not the default. It is
                    // assigned before the message is made, because the message names the value now
                    // in use.
                    c.minimumDiscoveryPeriod = value.number();
                    const QString used
                        = u"%1 is used%2"_s.arg(c.minimumDiscoveryPeriod)
                              .arg(c.minimumDiscoveryPeriod == 0 ? u": probes will not be paced"_s
                                                                 : QString());
                    // A plain 0 is a proper unsigned number and passes the check, so it gets
                    // advice where an unreadable value gets a refusal. The two branches exclude
                    // each other, which keeps it to one problem per value.
                    if (!problem.isEmpty())
                        value.refuse(problem, used);
                    else if (c.minimumDiscoveryPeriod == 0)
                        value.advise(u"is 0 or less"_s, used);
                },
                [](const Configuration &c) {
                    return u"%1 (seconds)"_s.arg(c.minimumDiscoveryPeriod);
                } },
            { u"radioRegistrationPort"_s, QString::number(Configuration::DefaultPort),
                u"UDP port of the radios, 0 to 65535 (with `-e` the low 16 bits of a larger "
                u"one)"_s,
                [](Configuration &c, const Value &value) {
                    c.radioRegistrationPort = value.port();
                },
                [](const Configuration &c) { return u"%1 (UDP)"_s.arg(c.radioRegistrationPort); } },
            { u"applicationPort"_s, QString::number(Configuration::DefaultPort),
                u"TCP port of the applications, 0 to 65535 (likewise)"_s,
                [](Configuration &c, const Value &value) { c.applicationPort = value.port(); },
                [](const Configuration &c) { return u"%1 (TCP)"_s.arg(c.applicationPort); } },
            { u"metricsPort"_s, u"not set"_s,
                u"TCP port of the metrics endpoint; without it there is none"_s,
                [](Configuration &c, const Value &value) { c.metricsPort = value.port(); },
                [](const Configuration &c) {
                    // The optional is filled as soon as the key is given, even with 0 for a value
                    // that is no number. Only leaving the key out of the file gives the "not set"
                    // text.
                    return c.metricsPort ? u"%1 (TCP, HTTP)"_s.arg(*c.metricsPort)
                                         : u"(not set: no metrics endpoint)"_s;
                } },
            { u"metricsAddress"_s, Configuration().metricsAddress.toString(),
                u"the address the metrics endpoint listens on"_s,
                [](Configuration &c, const Value &value) {
                    // The fallback text is built before anything is assigned, so it names the
                    // address that stays in effect when the given one is refused.
                    const QHostAddress address = value.address(
                        std::nullopt, u"%1 is used"_s.arg(c.metricsAddress.toString()));
                    // A refused address leaves the earlier one in place here, unlike the radio and
                    // application addresses, where the Null is stored.
                    if (!address.isNull())
                        c.metricsAddress = address;
                },
                [](const Configuration &c) { return c.metricsAddress.toString(); } },
            { u"consolePort"_s, u"not set"_s,
                u"TCP port of the web console; without it there is none"_s,
                [](Configuration &c, const Value &value) { c.consolePort = value.port(); },
                [](const Configuration &c) {
                    return c.consolePort ? u"%1 (TCP, HTTP)"_s.arg(*c.consolePort)
                                         : u"(not set: no console)"_s;
                } },
            { u"consoleAddress"_s, Configuration().consoleAddress.toString(),
                u"the address the console listens on"_s,
                [](Configuration &c, const Value &value) {
                    const QHostAddress address = value.address(
                        std::nullopt, u"%1 is used"_s.arg(c.consoleAddress.toString()));
                    if (!address.isNull())
                        c.consoleAddress = address;
                },
                [](const Configuration &c) { return c.consoleAddress.toString(); } },
            { u"consoleCertificate"_s, u"not set"_s,
                u"PEM certificate (chain) of the console; with `consoleKey` it serves HTTPS"_s,
                [](Configuration &c, const Value &value) {
                    // The path is only trimmed and stored. Whether the file exists or holds a
                    // certificate is not looked at while the configuration is read, so a wrong
                    // path adds no problem to the list.
                    c.consoleCertificate = value.given().trimmed();
                },
                [](const Configuration &c) { return fileText(c.consoleCertificate); } },
            { u"consoleKey"_s, u"not set"_s,
                u"PEM private key (unencrypted) of `consoleCertificate`"_s,
                [](Configuration &c, const Value &value) {
                    c.consoleKey = value.given().trimmed();
                },
                [](const Configuration &c) { return fileText(c.consoleKey); } },
            { u"consolePasswordFile"_s, u"not set"_s,
                u"a file (mode 0600) holding the console's password, asked instead of the token"_s,
                [](Configuration &c, const Value &value) {
                    // What is kept, and later shown among the effective values, is the path; the
                    // password inside the file is not read here.
                    c.consolePasswordFile = value.given().trimmed();
                },
                [](const Configuration &c) { return fileText(c.consolePasswordFile); } },
            { u"radioAddress"_s, u"all IPv4"_s, u"the address the radio socket is bound to"_s,
                [](Configuration &c, const Value &value) {
                    // The result is stored even when it is Null. Keeping the default instead would
                    // answer a mistyped address by listening on every IPv4 address, which is wider
                    // than what was asked for.
                    c.protection.radioAddress = value.address(
                        QAbstractSocket::IPv4Protocol, u"the socket is not bound"_s);
                },
                [](const Configuration &c) { return addressText(c.protection.radioAddress); } },
            { u"applicationAddress"_s, u"all IPv4"_s,
                u"the address the application socket is bound to"_s,
                [](Configuration &c, const Value &value) {
                    c.protection.applicationAddress = value.address(
                        QAbstractSocket::IPv4Protocol, u"the socket is not bound"_s);
                },
                [](const Configuration &c) {
                    return addressText(c.protection.applicationAddress);
                } },
            { u"radioNetworks"_s, u"everything"_s, u"CIDR prefixes datagrams may come from"_s,
                [](Configuration &c, const Value &value) {
                    // Without a usable list the socket's address is made Null, so that it is not
                    // bound at all. This holds only because the radioAddress row stands above this
                    // one: if it ran later, a valid address there would replace the Null and open
                    // the socket with the default list, which admits everything.
                    if (const auto networks = value.networks())
                        c.protection.radioNetworks = *networks;
                    else
                        c.protection.radioAddress = QHostAddress();
                },
                [](const Configuration &c) { return c.protection.radioNetworks.text(); } },
            { u"applicationNetworks"_s, u"everything"_s,
                u"CIDR prefixes connections may come from"_s,
                [](Configuration &c, const Value &value) {
                    // The same rule as for the radios, and the same dependence on order: the
                    // applicationAddress row has to stay above this one.
                    if (const auto networks = value.networks())
                        c.protection.applicationNetworks = *networks;
                    else
                        c.protection.applicationAddress = QHostAddress();
                },
                [](const Configuration &c) { return c.protection.applicationNetworks.text(); } },
            { MaximumApplicationsKey, QString::number(defaults.maximumApplications),
                u"application connections held at once"_s,
                [](Configuration &c, const Value &value) {
                    // The literal is 1u because maximum() deduces one type from both the field and
                    // the least value; a plain 1 would not compile against an unsigned field.
                    value.maximum(c.protection.maximumApplications, 1u, QString());
                },
                [](const Configuration &c) {
                    return QString::number(c.protection.maximumApplications);
                } },
            { MaximumQueuedBytesKey, QString::number(defaults.maximumQueuedBytes),
                u"bytes that may wait to be sent to all applications together"_s,
                [](Configuration &c, const Value &value) {
                    value.maximum(c.protection.maximumQueuedBytes,
                        Configuration::MinimumQueuedBytes,
                        u"what one application may have waiting before it is cut off"_s);
                },
                [](const Configuration &c) {
                    return u"%1 (bytes)"_s.arg(c.protection.maximumQueuedBytes);
                } },
            { u"maximumRadios"_s, QString::number(defaults.maximumRadios),
                u"radios in the registry"_s,
                [](Configuration &c, const Value &value) {
                    // The cost is worked out from the field before maximum() changes it, so it
                    // describes the limit that remains when the value is refused. It is shown only
                    // in that case; a value that is accepted makes no message.
                    value.maximum(c.protection.maximumRadios, 1u, QString(),
                        u", which lets the registry grow to %1"_s.arg(
                            RadioCost::text(c.protection.maximumRadios)));
                },
                [](const Configuration &c) {
                    return QString::number(c.protection.maximumRadios);
                } },
            { u"maximumRediscoveryRate"_s, QString::number(defaults.maximumRediscoveryRate),
                u"RediscoveryRequests taken from one application connection in a second"_s,
                [](Configuration &c, const Value &value) {
                    value.maximum(c.protection.maximumRediscoveryRate, 1u, QString());
                },
                [](const Configuration &c) {
                    return u"%1 (per second per application)"_s.arg(
                        c.protection.maximumRediscoveryRate);
                } },
            { u"radioReceiveBuffer"_s, QString::number(Configuration::DefaultRadioReceiveBuffer),
                u"bytes of room for the radios' datagrams waiting to be read, at least 1048576 "
                u"(see below)"_s,
                [](Configuration &c, const Value &value) {
                    value.maximum(c.radioReceiveBuffer, Configuration::MinimumRadioReceiveBuffer,
                        u"the least room for the radios' datagrams waiting to be read"_s);
                },
                [](const Configuration &c) { return u"%1 (bytes)"_s.arg(c.radioReceiveBuffer); } },
            { u"checkpointFrames"_s, QString::number(DatabaseFileMonitor::DefaultCheckpointFrames),
                u"frames (about 4 KiB each) in the database's write-ahead log after which a "
                u"commit copies it into `tvl.db`: the bound of the log's size, at least 1000"_s,
                [](Configuration &c, const Value &value) {
                    // Small and senseless values part ways here: 200 is raised to the minimum,
                    // while 0 or a word is refused and leaves the default.
                    value.maximum(c.checkpointFrames, Configuration::MinimumCheckpointFrames,
                        u"below which every few commits checkpoint"_s);
                },
                [](const Configuration &c) {
                    return u"%1 (write-ahead log frames)"_s.arg(c.checkpointFrames);
                } },
            { u"logRegistrations"_s, u"all"_s,
                u"which registration records are logged: `all`, `changes` or `none` (see "
                u"\"Logging at scale\")"_s,
                [](Configuration &c, const Value &value) {
                    // The name is matched first, and only a value that matches none is searched
                    // for a '#'. Both refusals leave the field untouched, so their "all is used"
                    // is true only while a fresh Configuration starts with all; change the two
                    // together.
                    if (const auto records = registrationRecordsFromName(value.given().trimmed()))
                        c.logRegistrations = *records;
                    else if (const QString comment = value.commentProblem(); !comment.isEmpty())
                        value.refuse(comment, u"all is used"_s);
                    else
                        value.refuse(u"is not all, changes or none"_s, u"all is used"_s);
                },
                [](const Configuration &c) {
                    return registrationRecordsName(c.logRegistrations);
                } },
            { u"maximumDatabaseCopies"_s,
                QString::number(Configuration::DefaultMaximumDatabaseCopies),
                u"copies of replaced databases (`tvl.db.<yyyyMMdd-HHmmss>.bak`) kept in the data "
                u"directory"_s,
                [](Configuration &c, const Value &value) {
                    value.maximum(c.maximumDatabaseCopies, 1u, QString());
                },
                [](const Configuration &c) {
                    return u"%1 (copies)"_s.arg(c.maximumDatabaseCopies);
                } },
            { u"database"_s, u"(none: `tvl.db`)"_s,
                u"the store of the radios: a PostgreSQL connection, libpq's URI or key/value "
                u"form, never with a password in it (see \"Store\"); without it `tvl.db` in "
                u"the data directory"_s,
                [](Configuration &c, const Value &value) {
                    // The text is stored before it is judged and stays stored when refused. An
                    // empty field stands for tvl.db, so clearing it here would turn a mistyped
                    // connection into a silent choice of the local file.
                    c.database = value.given().trimmed();
                    if (StoreChoice::engineOf(c.database) == StoreChoice::Engine::Sqlite) {
                        value.refuse(u"is no PostgreSQL connection (postgresql://... or "
                                     u"key=value ...)"_s,
                            u"the service does not start on it; without the key it keeps "
                            u"tvl.db"_s);
                        // The connection check below is meant for PostgreSQL texts; leaving here
                        // also keeps the value to a single problem.
                        return;
                    }
                    // The value itself is never repeated: it may hold the very password refused.
                    if (const QString problem = StoreChoice::connectionProblem(c.database);
                        !problem.isEmpty()) {
                        const QString refusal = u"Configuration key database: the connection "
                                                u"text %1"_s.arg(problem);
                        // Appended by hand because refuse() would quote the value. The shape is
                        // still that of refuse(), with the refusal, two separator characters and
                        // the outcome, as foregroundOutcome() expects.
                        c.problems.append(
                            { refusal + u"; the service does not start on it"_s, refusal, false });
                    }
                },
                [](const Configuration &c) {
                    return c.database.isEmpty()
                        ? u"tvl.db (SQLite, in the data directory)"_s
                        : u"%1 (PostgreSQL)"_s.arg(StoreChoice::displayText(c.database));
                } },
            { u"instanceName"_s, u"(the host name)"_s,
                u"this instance's name in the PostgreSQL store's heartbeats, which the next "
                u"active instance names in its record of taking over (see "
                u"docs/high-availability.md)"_s,
                [](Configuration &c, const Value &value) {
                    const QString name = value.given().trimmed();
                    if (!name.isEmpty()) {
                        c.instanceName = name;
                        return;
                    }
                    // A value that is blank after trimming changes nothing: the field keeps the
                    // name it held before the row ran, which is the one the message gives.
                    value.refuse(u"is empty"_s, u"the host name %1 is used"_s.arg(c.instanceName));
                },
                [](const Configuration &c) { return c.instanceName; } },
            { u"leadershipCheckBound"_s,
                QString::number(Configuration::DefaultLeadershipCheckBound),
                u"seconds the active instance on a PostgreSQL store may go without proving its "
                u"lead before it stops acknowledging and stands by"_s,
                [](Configuration &c, const Value &value) {
                    value.maximum(c.leadershipCheckBound, 1u, QString());
                },
                [](const Configuration &c) {
                    return u"%1 (seconds)"_s.arg(c.leadershipCheckBound);
                } },
            { u"takeoverBound"_s, QString::number(Configuration::DefaultTakeoverBound),
                u"seconds since the predecessor's last heartbeat within which a new active "
                u"instance keeps every stored state; past it the start-up rules apply"_s,
                [](Configuration &c, const Value &value) {
                    value.maximum(c.takeoverBound, 1u, QString());
                },
                [](const Configuration &c) { return u"%1 (seconds)"_s.arg(c.takeoverBound); } },
        };
    }();
    return rows;
}

// The top-level keys given more than once, each with its lines and values: QSettings keeps the
// last one and says nothing. The file is read as QSettings reads it: a line beginning with ';'
// is a comment, keys before any section or under [General] are at the top level. A line
// beginning with '#' is a key to QSettings, unknown and said so; it was meant as a comment, and
// two of them are no key given twice.
std::map<QString, QList<std::pair<int, QString>>> repeatedKeys(const QByteArray &content)
{
    // The map is ordered by key, so repeated keys are reported by name and not by place in the
    // file. Within one key the entries keep the order of the lines, which makes the last entry the
    // one in effect.
    std::map<QString, QList<std::pair<int, QString>>> lines;
    bool topLevel = true;
    int number = 0;
    for (const QByteArray &raw : content.split('\n')) {
        // Counted before any line is skipped, so that blank lines and comments are included and
        // the number matches what an editor shows.
        ++number;
        // Trimming also removes the carriage return that a file with Windows line ends leaves
        // after the split at '\n'.
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            // Each section header decides anew, so a [General] that follows another section brings
            // its keys back to the top level.
            topLevel = line == u"[General]"_s;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        // A line without '=', or with nothing before it, names no key and is passed over. The cut
        // at ';' affects only the value shown in the message, since repeats are found by key
        // alone.
        if (topLevel && equals > 0)
            lines[line.left(equals).trimmed()].append(
                { number, line.mid(equals + 1).section(u';', 0, 0).trimmed() });
    }
    std::erase_if(lines, [](const auto &entry) { return entry.second.size() < 2; });
    return lines;
}

} // namespace

// Returns a usable Configuration in every case. What goes wrong is added to its problems, and a
// value that is not read stays at its default, so the caller has to look at the problems to learn
// whether the file was taken as written.
Configuration Configuration::read(const QString &path)
{
    Configuration configuration;
    configuration.path = path;
    QList<Problem> &problems = configuration.problems;
    // The refusal is followed by ": ", two characters like the "; " used for keys, so
    // foregroundOutcome() can cut both kinds in the same way.
    const auto fileProblem = [&](const QString &reason, const QString &outcome) {
        const QString refusal = u"Configuration file %1 %2"_s.arg(path, reason);
        problems.append({ refusal + u": "_s + outcome, refusal, false });
    };
    const QFileInfo file(path);
    // A missing file is an ordinary case and no problem: the defaults are returned with an empty
    // list, and sourceText() says that nothing was read.
    if (!file.exists())
        return configuration;
    if (file.isDir()) {
        fileProblem(u"is a directory"_s, u"the defaults apply"_s);
        return configuration;
    }
    // The file is opened directly before QSettings sees it, for two things: a reason to report
    // when it cannot be opened, and the raw lines, from which repeated keys are found.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) {
        fileProblem(u"cannot be read (%1)"_s.arg(probe.errorString()), u"the defaults apply"_s);
        return configuration;
    }
    const QByteArray content = probe.readAll();
    // Set only once the file could be opened; sourceText() chooses its sentence by it. A file that
    // later proves to be malformed still counts as read.
    configuration.fileRead = true;

    QSettings settings(path, QSettings::IniFormat);
    // Reading goes on after a format error, so the keys QSettings did understand take effect and
    // the checks below still run on them.
    if (settings.status() == QSettings::FormatError)
        fileProblem(u"is not a valid INI file"_s, u"what could be read of it is used"_s);
    for (const auto &[key, lines] : repeatedKeys(content)) {
        QStringList where;
        QStringList values;
        for (const auto &[number, value] : lines) {
            where.append(QString::number(number));
            values.append(u"'"_s + value + u"'"_s);
        }
        const QString refusal = u"Configuration key %1 is given %2 times, on lines %3 (%4)"_s.arg(
            key, QString::number(lines.size()), where.join(u", "_s), values.join(u", "_s));
        problems.append({ refusal + u"; the last is used"_s, refusal, false });
    }

    for (const Key &key : keys()) {
        // A reader runs only for a key the file holds. The value of an absent key is not valid, so
        // its field is left as the Configuration was built, and no problem can arise for it.
        if (const QVariant value = settings.value(key.name); value.isValid())
            key.read(configuration, Value(key.name, value, problems));
    }
    // The two limits are compared after all rows have run, when both are final, and only if the
    // file sets at least one of them, so the defaults alone bring no message. With a window of
    // 1000 bytes and 50 applications, a bound under 50000 would be reported; neither value is
    // changed. The count is widened to 64 bits before it is multiplied, so that a large one cannot
    // wrap.
    const ProtectionSettings &protection = configuration.protection;
    // Each connection's dump holds a window of queued bytes while it is sent: with every
    // allowed application taking its dump at once, a bound below their windows cuts one off.
    if ((settings.contains(MaximumQueuedBytesKey) || settings.contains(MaximumApplicationsKey))
        && protection.maximumQueuedBytes
            < qint64(protection.maximumApplications) * ApplicationManager::DumpWindow)
        problems.append(
            { u"Configuration keys %1 and %2: %3 bytes is less than the windows of "
              u"%4 dumps sent at once (%5 bytes, %6 each): when that many "
              u"applications connect together, the one with the most waiting is cut "
              u"off"_s.arg(MaximumQueuedBytesKey, MaximumApplicationsKey)
                    .arg(protection.maximumQueuedBytes)
                    .arg(protection.maximumApplications)
                    .arg(qint64(protection.maximumApplications) * ApplicationManager::DumpWindow)
                    .arg(ApplicationManager::DumpWindow),
                QString(), false });

    for (const QString &key : settings.childKeys()) {
        // The names are compared exactly, so a key in different letter case counts as unknown. The
        // problem has no refusal, which keeps a stray key out of refusalText().
        if (std::none_of(
                keys().begin(), keys().end(), [&](const Key &known) { return known.name == key; }))
            problems.append({ u"Configuration key %1 is not known: the value '%2' is ignored"_s.arg(
                                  key, givenText(settings.value(key))),
                QString(), false });
    }
    for (const QString &group : settings.childGroups()) {
        settings.beginGroup(group);
        const QStringList groupKeys = settings.allKeys();
        // The group has to be left before the next one is entered; otherwise beginGroup() would
        // look for it inside this one. Keys under [General] do not turn up here, since QSettings
        // presents them at the top level.
        settings.endGroup();
        problems.append({ u"Configuration file %1: the keys under [%2] (%3) are not read; the "
                          u"service reads keys at the top level only"_s.arg(
                              path, group, groupKeys.join(u", "_s)),
            QString(), false });
    }
    return configuration;
}

QString Configuration::sourceText() const
{
    if (fileRead)
        return u"Configuration read from %1"_s.arg(path);
    return u"No configuration read from %1: the defaults apply"_s.arg(path);
}

// Gives what follows from the problem without repeating the refusal: for the text "ab; cd" with
// the refusal "ab", skipping 2 + 2 characters leaves "cd". A problem without a refusal has nothing
// to cut and gives its whole text.
QString Configuration::Problem::foregroundOutcome() const
{
    // Every text is the refusal, a separator of two characters and the outcome.
    return refusal.isEmpty() ? text : text.mid(refusal.size() + 2);
}

// Joins the refusals into one line, without what was used instead. It is empty when nothing was
// refused, even if there are problems: advice, unknown keys, unread sections and the warning about
// dump windows carry no refusal.
QString Configuration::refusalText() const
{
    QStringList refusals;
    for (const Problem &problem : problems) {
        if (!problem.refusal.isEmpty())
            refusals.append(problem.refusal);
    }
    return refusals.join(u"; "_s);
}

// One line of name=value for each row, defaults included, in the order of the table. It is meant
// for reading, not for feeding back as a file: many values carry a unit or a remark, such as
// "(seconds)" or "(not set)".
QString Configuration::effectiveText() const
{
    QString text;
    for (const Key &key : keys())
        text += key.name + u'=' + key.effective(*this) + u'\n';
    return text;
}

// Needs no Configuration, since names, defaults and meanings come straight from the rows; a key
// added to the table appears here without further work.
QList<Configuration::KeyDescription> Configuration::keyDescriptions()
{
    QList<KeyDescription> descriptions;
    for (const Key &key : keys())
        descriptions.append({ key.name, key.defaultText, key.meaning });
    return descriptions;
}

} // namespace TVL
