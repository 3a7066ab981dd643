#include "storage/sqlite/KnownSchema.h"

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

struct Column
{
    const char *name;
    const char *type;
    bool notNull;
    // The DEFAULT texts the column may have been given: by its CREATE TABLE, or by the ALTER
    // TABLE of an upgrade; a null text for none.
    QStringList defaults;
    bool primaryKey = false;
    // The first version that has the column.
    int since = 1;
};

struct Index
{
    const char *name;
    const char *table;
    const char *column;
    // "u" for the index of the UNIQUE constraint, "c" for one made by CREATE INDEX.
    const char *origin;
    int since = 1;
};

// id is not marked NOT NULL because SQLite reports only a declared NOT NULL, and PRIMARY KEY alone
// does not count as one.
const QList<Column> SubscriberColumns {
    { "id", "INTEGER", false, { QString() }, true },
    { "esn", "BLOB", true, { QString() } },
    // Version 2 creates it without a default; the upgrade from version 1 adds it with one.
    { "suid", "BLOB", true, { QString(), u"''"_s }, false, 2 },
    { "ip_address", "INTEGER", true, { QString() } },
    { "availability", "INTEGER", true, { QString() } },
    { "last_contact_time", "INTEGER", true, { QString() } },
    { "num_discovery_attempts", "INTEGER", true, { u"0"_s } },
    { "last_discovery_attempt", "INTEGER", true, { u"0"_s } },
    { "protocol_version", "INTEGER", true, { u"0"_s }, false, 3 },
};
const QList<Column> ServiceColumns {
    { "subscriber_id", "INTEGER", true, { QString() } },
    { "service", "INTEGER", true, { QString() } },
};
const QList<Column> ConfigColumns {
    { "database_version", "INTEGER", true, { QString() } },
};

// SQLite itself names the first entry, for the UNIQUE constraint on esn. A version 1 subscribers
// table thus has two indexes on esn, and from version 2 one on suid as well.
const QList<Index> Indexes {
    { "sqlite_autoindex_subscribers_1", "subscribers", "esn", "u" },
    { "subscribers_esn_idx", "subscribers", "esn", "c" },
    { "subscribers_suid_idx", "subscribers", "suid", "c", 2 },
    { "supported_services_subscriber_id_idx", "supported_services", "subscriber_id", "c" },
};

// A table outside this list counts as foreign, even one SQLite adds itself, such as sqlite_stat1
// after ANALYZE.
const QStringList TableNames { u"subscribers"_s, u"supported_services"_s, u"config"_s };

// Words of a table's CREATE text that give it a rule the pragmas below do not show: a CHECK,
// an ON CONFLICT resolution, a generated column, a collation, AUTOINCREMENT, a table option,
// deferred foreign keys. None of the layouts has any of them.
const QStringList HiddenRuleWords { u"CHECK"_s, u"CONFLICT"_s, u"GENERATED"_s, u"AS"_s,
    u"COLLATE"_s, u"AUTOINCREMENT"_s, u"WITHOUT"_s, u"STRICT"_s, u"DEFERRABLE"_s };

// A NULL stays a null string, so a column without a default matches the QString() in
// Column::defaults, while DEFAULT '' arrives as two quote characters. The text is copied, since
// SQLite's buffer does not outlast the next step.
QString text(sqlite3_stmt *statement, int column)
{
    const auto *value = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return value ? QString::fromUtf8(value) : QString();
}

// Every row of the query, each as the texts of its columns (a NULL as a null string); nullopt
// when it fails.
std::optional<QList<QStringList>> rows(sqlite3 *db, const QString &sql)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    QList<QStringList> result;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        QStringList row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i)
            row.append(text(statement, i));
        result.append(row);
    }
    sqlite3_finalize(statement);
    // A loop ended by an error has seen only some of the rows. They are dropped, or an object not
    // reached would go unreported.
    if (step != SQLITE_DONE)
        return std::nullopt;
    return result;
}

// Makes an SQL string literal by doubling each quote inside: a'b becomes 'a''b'.
QString quoted(const QString &name)
{
    return u'\'' + QString(name).replace(u'\'', u"''"_s) + u'\'';
}

// The words of a CREATE text, upper-cased, with string literals, quoted names and comments
// left out: a name or a default may hold any word.
QStringList wordsOf(const QString &sql)
{
    QStringList words;
    QString word;
    const auto endWord = [&] {
        if (!word.isEmpty())
            words.append(std::exchange(word, QString()).toUpper());
    };
    // For example, "check" TEXT DEFAULT 'as' -- strict gives only TEXT and DEFAULT.
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        QString closing;
        if (c == u'\'' || c == u'"' || c == u'`')
            closing = c;
        else if (c == u'[')
            closing = u"]"_s;
        else if (c == u'-' && sql.mid(i, 2) == u"--"_s)
            closing = u"\n"_s;
        else if (c == u'/' && sql.mid(i, 2) == u"/*"_s)
            closing = u"*/"_s;
        if (!closing.isEmpty()) {
            endWord();
            const qsizetype end = sql.indexOf(closing, i + 1 + (closing.size() > 1 ? 1 : 0));
            // Leaves i on the last closing character, which the loop then steps over; an unclosed
            // part runs to the end of the text. A doubled quote needs no case of its own: 'a''b'
            // is skipped as two literals side by side.
            i = end < 0 ? sql.size() : end + closing.size() - 1;
        } else if (c.isLetterOrNumber() || c == u'_') {
            word.append(c);
        } else {
            endWord();
        }
    }
    // Table options end a CREATE TABLE, so a last word such as STRICT may have no separator after
    // it.
    endWord();
    return words;
}

// What differs between the table's columns and constraints and those of the version.
QString foreignInTable(sqlite3 *db, const QString &table, const QList<Column> &expected,
    int version, const QString &createText)
{
    // Whole words are compared, and an underscore is part of a word, so a column named last_check
    // does not match CHECK.
    for (const QString &word : wordsOf(createText))
        if (HiddenRuleWords.contains(word))
            return u"%1 in the definition of table %2"_s.arg(word, table);

    // The type tells an ordinary table from a view or virtual table, and wr is 1 for WITHOUT
    // ROWID. Limiting the schema to main keeps out a temporary table of the same name.
    const auto listed = rows(db,
        u"SELECT type, wr, strict FROM pragma_table_list WHERE name=%1 AND schema='main'"_s.arg(
            quoted(table)));
    if (!listed || listed->size() != 1 || listed->first().at(0) != u"table"_s
        || listed->first().at(1) != u"0"_s || listed->first().at(2) != u"0"_s)
        return u"table %1 of another kind"_s.arg(table);
    // table_xinfo shows generated (hidden) columns as well.
    const auto columns = rows(db,
        u"SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(%1)"_s.arg(
            quoted(table)));
    if (!columns)
        return u"table %1, whose columns cannot be read"_s.arg(table);
    QStringList present;
    for (const QStringList &column : *columns) {
        const QString &name = column.at(0);
        present.append(name);
        const auto known = std::find_if(expected.cbegin(), expected.cend(),
            [&](const Column &c) { return name == QLatin1StringView(c.name); });
        // A known column is still foreign in a version older than itself: protocol_version in a
        // version 2 file is reported.
        if (known == expected.cend() || known->since > version)
            return u"column %1 of %2"_s.arg(name, table);
        if (column.at(1) != QLatin1StringView(known->type)
            || (column.at(2) == u"1"_s) != known->notNull || !known->defaults.contains(column.at(3))
            || (column.at(4) == u"1"_s) != known->primaryKey || column.at(5) != u"0"_s)
            return u"column %1 of %2 declared otherwise (%3%4%5%6)"_s.arg(name, table, column.at(1),
                column.at(2) == u"1"_s ? u" NOT NULL"_s : QString(),
                column.at(3).isNull() ? QString() : u" DEFAULT "_s + column.at(3),
                column.at(4) != u"0"_s ? u" PRIMARY KEY"_s : QString());
    }
    // The other direction: a version 1 file may lack suid, a version 2 file may not.
    for (const Column &column : expected)
        if (column.since <= version && !present.contains(QLatin1StringView(column.name)))
            return u"a table %1 without the column %2"_s.arg(table, QLatin1StringView(column.name));

    const auto keys = rows(db,
        u"SELECT \"table\", \"from\", \"to\", on_update, on_delete, match FROM "
        u"pragma_foreign_key_list(%1)"_s.arg(quoted(table)));
    // In the order of the SELECT above, so that the row can be compared whole. NONE is what SQLite
    // reports for a key without a MATCH clause.
    const QStringList cascade { u"subscribers"_s, u"subscriber_id"_s, u"id"_s, u"NO ACTION"_s,
        u"CASCADE"_s, u"NONE"_s };
    const bool wantsKey = table == u"supported_services"_s;
    // A key over several columns gives a row for each, so the size check rules that out too. The
    // other two tables must have no foreign key at all.
    if (!keys || keys->size() != (wantsKey ? 1 : 0) || (wantsKey && keys->first() != cascade))
        return wantsKey && keys && keys->isEmpty()
            ? u"a table %1 without its foreign key on subscribers"_s.arg(table)
            : u"a foreign key of %1 other than the one on subscribers(id) with ON DELETE CASCADE"_s
                  .arg(table);
    return QString();
}

// What differs between the table's indexes and those of the version.
QString foreignInIndexes(sqlite3 *db, const QString &table, int version)
{
    const auto indexes = rows(db,
        u"SELECT name, \"unique\", origin, partial FROM pragma_index_list(%1)"_s.arg(
            quoted(table)));
    if (!indexes)
        return u"table %1, whose indexes cannot be read"_s.arg(table);
    QStringList present;
    for (const QStringList &index : *indexes) {
        const QString &name = index.at(0);
        present.append(name);
        const auto known = std::find_if(Indexes.cbegin(), Indexes.cend(), [&](const Index &i) {
            return name == QLatin1StringView(i.name) && table == QLatin1StringView(i.table);
        });
        if (known == Indexes.cend() || known->since > version)
            return u"index %1 on %2"_s.arg(name, table);
        // string_view compares the characters; == on two plain char pointers would compare
        // addresses.
        const bool unique = known->origin == std::string_view("u");
        // The key columns, then the row id that every index carries.
        const auto columns = rows(db,
            u"SELECT cid, name, \"desc\", coll, key FROM pragma_index_xinfo(%1)"_s.arg(
                quoted(name)));
        // Two rows mean one key column and the row id; an index over two columns would give three.
        // A partial index, which covers only some rows, is refused as well.
        bool same = columns && columns->size() == 2 && index.at(1) == (unique ? u"1"_s : u"0"_s)
            && index.at(2) == QLatin1StringView(known->origin) && index.at(3) == u"0"_s;
        if (same) {
            const QStringList &key = columns->at(0);
            const QStringList &row = columns->at(1);
            // An index on an expression has no column name and fails here. The row id's entry has
            // cid -1 and is not part of the key.
            same = key.at(1) == QLatin1StringView(known->column) && key.at(2) == u"0"_s
                && key.at(3) == u"BINARY"_s && key.at(4) == u"1"_s && row.at(0) == u"-1"_s
                && row.at(4) == u"0"_s;
        }
        if (!same)
            return u"index %1 on %2 made otherwise"_s.arg(name, table);
    }
    // An index missing for its version is reported too: subscribers_suid_idx may be absent at
    // version 1 but not at 2 or 3.
    for (const Index &index : Indexes)
        if (table == QLatin1StringView(index.table) && index.since <= version
            && !present.contains(QLatin1StringView(index.name)))
            return u"a table %1 without the index %2"_s.arg(table, QLatin1StringView(index.name));
    return QString();
}

} // namespace

QString KnownSchema::foreignPart(sqlite3 *db)
{
    const auto objects = rows(db, u"SELECT type, name, tbl_name, sql FROM sqlite_schema"_s);
    // The message is read before any other call on db can replace it.
    if (!objects)
        return u"a schema that cannot be read (%1)"_s.arg(QString::fromUtf8(sqlite3_errmsg(db)));

    // Stays 0 when config is missing or empty, or when its value is not a number.
    int version = 0;
    if (const auto config = rows(db, u"SELECT database_version FROM config"_s);
        config && !config->isEmpty())
        version = config->first().at(0).toInt();
    const bool kept = version >= 1 && version <= 3;

    QStringList tables;
    for (const QStringList &object : *objects) {
        const QString &type = object.at(0);
        const QString &name = object.at(1);
        // Type and name must both match, so a view named config is reported.
        if (type == u"table"_s && TableNames.contains(name)) {
            tables.append(name);
            continue;
        }
        const bool ownIndex = type == u"index"_s
            && std::any_of(Indexes.cbegin(), Indexes.cend(), [&](const Index &index) {
                   return name == QLatin1StringView(index.name)
                       && object.at(2) == QLatin1StringView(index.table);
               });
        // For a trigger or an index the table is named too, as its own name says little about
        // where to look.
        if (!ownIndex)
            return type == u"trigger"_s || type == u"index"_s
                ? u"%1 %2 on %3"_s.arg(type, name, object.at(2))
                : u"%1 %2"_s.arg(type, name);
    }
    // At any other version, 0 for a new file included, only the object names count: DatabaseSchema
    // rebuilds such a file instead of keeping its tables.
    if (!kept)
        return QString();

    for (const QString &table : TableNames) {
        if (!tables.contains(table))
            return u"no table %1"_s.arg(table);
        const QList<Column> &columns = table == u"subscribers"_s ? SubscriberColumns
            : table == u"supported_services"_s                   ? ServiceColumns
                                                                 : ConfigColumns;
        // This finds an entry, since tables was filled from the same objects. The name is enough:
        // triggers and views have returned above, and no listed index shares a table's name.
        const auto create = std::find_if(objects->cbegin(), objects->cend(),
            [&](const QStringList &object) { return object.at(1) == table; });
        if (QString foreign = foreignInTable(db, table, columns, version, create->at(3));
            !foreign.isEmpty())
            return foreign;
        if (QString foreign = foreignInIndexes(db, table, version); !foreign.isEmpty())
            return foreign;
    }
    return QString();
}

// These switches belong to the connection and are not stored in the file, so each connection needs
// its own call. They stop triggers from firing and views from being used, and keep the schema from
// calling functions not marked as harmless.
void KnownSchema::harden(sqlite3 *db)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

// Unwraps the SQLite handle of a Qt connection, which must be open by then, as the driver has no
// handle before.
void KnownSchema::harden(const QSqlDatabase &connection)
{
    const QVariant handle = connection.driver()->handle();
    // The variant holds the pointer itself, so constData() points to a sqlite3 * and needs one
    // more dereference. The type name is checked before the cast, and a handle of another type is
    // left alone.
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        harden(*static_cast<sqlite3 *const *>(handle.constData()));
}

} // namespace TVL
