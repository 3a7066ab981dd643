#include "service/StoreChoice.h"

#include <QRegularExpression>

namespace TVL {

using namespace Qt::StringLiterals;

namespace {

bool isUri(const QString &text)
{
    return text.startsWith(u"postgresql://"_s) || text.startsWith(u"postgres://"_s);
}

// "password=..." in the key/value form (the value bare or quoted) or among a URI's parameters.
const QRegularExpression &passwordSetting()
{
    static const QRegularExpression setting(
        uR"((^|[\s?&])password\s*=\s*('([^'\\]|\\.)*'|[^\s&]*))"_s);
    return setting;
}

// The password of a URI's "user:password@" part, which comes before the first '/' of the hosts.
const QRegularExpression &uriPassword()
{
    static const QRegularExpression password(uR"(^(postgres(ql)?://[^:/@?]*):[^@/?]*@)"_s);
    return password;
}

} // namespace

StoreChoice::Engine StoreChoice::engineOf(const QString &text)
{
    // A file name with '=' in it would pass for a connection: such a file is given as ./name.
    static const QRegularExpression keyValue(uR"(^\s*[A-Za-z_]+\s*=)"_s);
    return isUri(text) || keyValue.match(text).hasMatch() ? Engine::Postgresql : Engine::Sqlite;
}

QString StoreChoice::displayText(const QString &text)
{
    if (engineOf(text) == Engine::Sqlite)
        return text;
    QString shown = text;
    if (isUri(shown))
        shown.replace(uriPassword(), u"\\1:********@"_s);
    return shown.replace(passwordSetting(), u"\\1password=********"_s);
}

QString StoreChoice::connectionProblem(const QString &text)
{
    if (engineOf(text) == Engine::Sqlite)
        return QString();
    if ((isUri(text) && uriPassword().match(text).hasMatch())
        || passwordSetting().match(text).hasMatch())
        return u"holds a password, which whoever reads tvl.cfg or the process list would read "
               u"too: give it in a passfile (~/.pgpass of the service's account, mode 0600) or "
               u"use a client certificate"_s;
    return QString();
}

QString StoreChoice::engine() const
{
    return chosen ? chosen->engine() : QString();
}

QString StoreChoice::location() const
{
    return chosen ? chosen->location() : QString();
}

} // namespace TVL
