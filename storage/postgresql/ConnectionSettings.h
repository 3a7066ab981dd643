#pragma once

#include <QString>
#include <QStringList>

namespace TVL {

// The text that names a PostgreSQL store, libpq's URI ("postgresql://tavelle@db1,db2/tavelle")
// or key/value form ("host=db1 dbname=tavelle"), read the way libpq reads it, for what the
// service says about it: where it points, in words fit for the log, the status and the
// metrics (never a password), and the choices in it that put the password at risk.
class ConnectionSettings
{
public:
    // Reads text; a text libpq cannot read gives an invalid value with its reason.
    explicit ConnectionSettings(const QString &text);

    bool isValid() const { return parseError.isEmpty(); }
    // libpq's reason why the text cannot be read, empty when it can.
    QString error() const { return parseError; }

    // The servers and the database as "db1:5432,db2:5433/tavelle": each host with its port (the
    // default 5432 where none is given, "local socket" for a host left out), then the database
    // (the user's name, as libpq takes it, when none is given). Nothing else of the text.
    QString displayText() const;

    // The choices that expose the password, one sentence each: a password written in the text
    // itself (or in the environment), and a passfile that others may read or that belongs to
    // another account. Empty when none.
    QStringList unsafeChoices() const;

private:
    QString parseError;
    QStringList hosts;
    QStringList ports;
    QString database;
    QString user;
    bool passwordGiven = false;
    QString passfile;
};

} // namespace TVL
