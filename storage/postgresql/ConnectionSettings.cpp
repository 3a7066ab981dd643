/*
 * Reads a PostgreSQL connection text the way libpq would, to describe the connection and to warn
 * about exposed passwords. The constructor parses the text and then fills what it leaves out from
 * the environment and the account; displayText() and unsafeChoices() work from those results. Of a
 * password in the text, the object records only that there was one.
 */
#include "storage/postgresql/ConnectionSettings.h"

#include <QDir>
#include <QFileInfo>

#include <libpq-fe.h>

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

QString environment(const char *name)
{
    // An unset variable and an empty one both come back empty, so callers treat them alike.
    return QString::fromLocal8Bit(qgetenv(name));
}

// The account's own name, which libpq takes for the user and the database left out.
QString accountName()
{
    // The entry belongs to the C library and a later lookup may overwrite it, so the name is
    // copied at once.
    const passwd *account = ::getpwuid(::geteuid());
    return account ? QString::fromLocal8Bit(account->pw_name) : QString();
}

} // namespace

ConnectionSettings::ConnectionSettings(const QString &text)
{
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(text.toUtf8().constData(), &message);
    if (!options) {
        // libpq leaves the message null when it could not allocate one.
        parseError = message ? QString::fromUtf8(message).trimmed()
                             : u"out of memory while reading the connection text"_s;
        PQfreemem(message);
        return;
    }
    QString host;
    QString port;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        // The parser returns every option it knows, with a null value for those not given. Empty
        // values are skipped too, so the fallbacks below apply to them.
        if (!option->val || !*option->val)
            continue;
        const QString value = QString::fromUtf8(option->val);
        const QByteArrayView keyword(option->keyword);
        // A host name wins over hostaddr in whichever order the two come: it overwrites an address
        // and is not overwritten by one.
        if (keyword == "host" || (keyword == "hostaddr" && host.isEmpty()))
            host = value;
        else if (keyword == "port")
            port = value;
        else if (keyword == "dbname")
            database = value;
        else if (keyword == "user")
            user = value;
        else if (keyword == "password")
            passwordGiven = true;
        else if (keyword == "passfile")
            passfile = value;
    }
    PQconninfoFree(options);
    // What libpq itself falls back on for what the text leaves out.
    if (host.isEmpty())
        host = environment("PGHOST");
    if (port.isEmpty())
        port = environment("PGPORT");
    if (user.isEmpty())
        user = environment("PGUSER");
    // The user must be settled before the database, whose last fallback is the user's name.
    if (user.isEmpty())
        user = accountName();
    if (database.isEmpty())
        database = environment("PGDATABASE");
    if (database.isEmpty())
        database = user;
    if (passfile.isEmpty())
        passfile = environment("PGPASSFILE");
    if (passfile.isEmpty())
        passfile = QDir::homePath() + u"/.pgpass"_s;
    // Splitting an empty text gives one empty entry, so a connection without a host still has one
    // server to show.
    hosts = host.split(u',');
    ports = port.split(u',');
}

QString ConnectionSettings::displayText() const
{
    if (!isValid())
        return QString();
    QStringList servers;
    // Hosts "a,b" with port "5433" show as a:5433,b:5433; with ports "5433,5434", b gets 5434.
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        // One port serves every host; otherwise each host has its own.
        QString port = ports.size() == 1 ? ports.first() : ports.value(i);
        if (port.isEmpty())
            port = u"5432"_s;
        // An empty host or one that starts with a slash means a Unix socket, whose directory is
        // not shown.
        const QString &host = hosts.at(i);
        servers << (host.isEmpty() || host.startsWith(u'/') ? u"local socket"_s : host) + u':'
                + port;
    }
    return servers.join(u',') + u'/' + database;
}

QStringList ConnectionSettings::unsafeChoices() const
{
    QStringList choices;
    // A password in the text takes precedence over PGPASSWORD, so the variable is looked at only
    // without one.
    if (passwordGiven)
        choices << u"The database connection text holds a password: anyone who reads the "
                   "configuration has it. Keep it in a passfile of mode 0600 instead."_s;
    else if (!environment("PGPASSWORD").isEmpty())
        choices << u"The environment variable PGPASSWORD holds the database password, which "
                   "other processes of the account can read. Keep it in a passfile of mode 0600 "
                   "instead."_s;
    struct stat status;
    // A passfile that does not exist adds no warning.
    if (::stat(QFile::encodeName(passfile).constData(), &status) == 0) {
        if (status.st_uid != ::geteuid())
            choices << u"The passfile %1 belongs to another account than the service's."_s.arg(
                passfile);
        // Any right for group or others counts: 0640 leaves 0040 under the mask and is reported as
        // "0640", while 0600 leaves nothing.
        if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            choices << u"The passfile %1 has mode %2: others may read the password in it; it "
                       "must be 0600."_s.arg(passfile)
                           .arg(status.st_mode & 07777, 4, 8, QChar(u'0'));
    }
    return choices;
}

} // namespace TVL
