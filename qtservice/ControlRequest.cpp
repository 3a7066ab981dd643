/*
 * Translates control requests between their typed form and the single line of text that travels
 * over the control socket. parse() takes a line without its line feed, and line() writes one with
 * it, using the same prefixes. argumentProblem() and pathProblem() hold the rules for arguments:
 * parse() turns a problem into no request at all, while a caller that builds a request can show
 * the text.
 */
#include "qtservice/ControlRequest.h"

#include <QFile>
#include <QString>
#include <QStringList>

namespace {

constexpr QByteArrayView CommandPrefix = "command ";
constexpr QByteArrayView BackupPrefix = "backup ";
constexpr QByteArrayView LookupPrefix = "lookup ";
constexpr QByteArrayView ListPrefix = "list ";
// A list field that is not given.
constexpr QStringView NoField = u"-";

bool holdsBlank(const QString &text)
{
    for (const QChar c : text) {
        if (c.isSpace())
            return true;
    }
    return false;
}

bool holdsLineBreak(const QString &text)
{
    return text.contains(u'\n') || text.contains(u'\r') || text.contains(QChar(0));
}

} // namespace

std::optional<ControlRequest> ControlRequest::parse(QByteArrayView line)
{
    if (line == "status")
        return ControlRequest { Status };
    if (line == "report")
        return ControlRequest { Report };
    if (line == "metrics")
        return ControlRequest { Metrics };
    if (line == "terminate")
        return ControlRequest { Terminate };
    if (line == "pause")
        return ControlRequest { Pause };
    if (line == "resume")
        return ControlRequest { Resume };
    if (line == "reload")
        return ControlRequest { Reload };
    // A refused argument falls through to the end: the prefixes exclude one another, so no later
    // branch matches the line.
    if (line.startsWith(LookupPrefix)) {
        ControlRequest request { Lookup };
        request.key = QString::fromUtf8(line.sliced(LookupPrefix.size()));
        if (request.argumentProblem().isEmpty())
            return request;
    }
    if (line.startsWith(ListPrefix)) {
        // For example, "list 50 - r7" splits into three fields and gives limit 50, no state and
        // key r7.
        const QStringList fields = QString::fromUtf8(line.sliced(ListPrefix.size())).split(u' ');
        // An empty field would read as "not given" and go back out as "-".
        const std::optional<int> limit = fields.size() == 3 && !fields.contains(QString())
            ? parseCode(fields.at(0))
            : std::nullopt;
        if (limit) {
            ControlRequest request { List };
            request.limit = *limit;
            request.state = fields.at(1) == NoField ? QString() : fields.at(1);
            request.key = fields.at(2) == NoField ? QString() : fields.at(2);
            if (request.argumentProblem().isEmpty())
                return request;
        }
    }
    if (line.startsWith(CommandPrefix)) {
        // Latin-1 maps each byte to one character, so a byte outside ASCII cannot turn into a
        // digit.
        const std::optional<int> code
            = parseCode(QString::fromLatin1(line.sliced(CommandPrefix.size())));
        if (code)
            return ControlRequest { Command, *code };
    }
    if (line.startsWith(BackupPrefix)) {
        const QString path = QFile::decodeName(line.sliced(BackupPrefix.size()).toByteArray());
        if (pathProblem(path).isEmpty())
            return ControlRequest { Backup, 0, path };
    }
    return std::nullopt;
}

// Writes the arguments unchecked, so they must have passed argumentProblem() or pathProblem()
// first: a line feed in a key would end the request early.
QByteArray ControlRequest::line() const
{
    switch (kind) {
    case Status:
        return "status\n";
    case Report:
        return "report\n";
    case Metrics:
        return "metrics\n";
    case Terminate:
        return "terminate\n";
    case Pause:
        return "pause\n";
    case Resume:
        return "resume\n";
    case Backup:
        return BackupPrefix.toByteArray() + QFile::encodeName(path) + '\n';
    case Lookup:
        return LookupPrefix.toByteArray() + key.toUtf8() + '\n';
    case List:
        // Empty fields go out as "-", because parse() refuses a line with an empty field.
        return ListPrefix.toByteArray() + QByteArray::number(limit) + ' '
            + (state.isEmpty() ? NoField.toUtf8() : state.toUtf8()) + ' '
            + (key.isEmpty() ? NoField.toUtf8() : key.toUtf8()) + '\n';
    case Reload:
        return "reload\n";
    case Command:
        break;
    }
    return CommandPrefix.toByteArray() + QByteArray::number(code) + '\n';
}

QString ControlRequest::pathProblem(const QString &path)
{
    // The path travels as one line and is used as it stands, so it must be whole and name
    // one place whatever the service's working directory.
    if (!path.startsWith(u'/'))
        return QStringLiteral("the path '%1' is not absolute").arg(path);
    if (path.contains(u'\n') || path.contains(u'\r') || path.contains(QChar(0)))
        return QStringLiteral("the path holds a line break or a zero character");
    // The limit counts encoded bytes, not characters: in UTF-8 an accented letter takes two.
    if (QFile::encodeName(path).size() > MaximumPathLength)
        return QStringLiteral("the path is longer than %1 bytes").arg(MaximumPathLength);
    return QString();
}

// Covers Lookup and List only; other kinds give an empty text, and a backup's path is checked by
// pathProblem().
QString ControlRequest::argumentProblem() const
{
    if (kind == Lookup) {
        // Trimmed for the test only. The key is the whole rest of the line, so it may hold blanks
        // and keeps them.
        if (key.trimmed().isEmpty())
            return QStringLiteral("the radio to look up is not named");
        if (holdsLineBreak(key))
            return QStringLiteral("the radio's name holds a line break or a zero character");
        // Leaves room for the 7 bytes of the prefix and the line feed, so the whole line fits in
        // MaximumLength.
        if (key.toUtf8().size() > MaximumLength - LookupPrefix.size() - 1)
            return QStringLiteral("the radio's name is longer than %1 bytes")
                .arg(MaximumLength - LookupPrefix.size() - 1);
    }
    if (kind == List) {
        if (limit < 1 || limit > MaximumListLimit)
            return QStringLiteral("the limit %1 is not between 1 and %2")
                .arg(limit)
                .arg(MaximumListLimit);
        // An empty state passes as not given, but a literal "-" is refused since it would read
        // back as empty. holdsLineBreak() adds the zero character, which isSpace() does not count.
        if (holdsBlank(state) || state == NoField || holdsLineBreak(state))
            return QStringLiteral("the state '%1' is not one word").arg(state);
        if (holdsBlank(key) || key == NoField || holdsLineBreak(key) || key.size() > 64)
            return QStringLiteral("the key '%1' to list after is not one word").arg(key);
    }
    return QString();
}

std::optional<int> ControlRequest::parseCode(QStringView text)
{
    // The digits are checked here because toInt() would also take a plus sign or surrounding
    // blanks. Ten digits are enough for 2147483647; 2147483648 passes this check and fails in
    // toInt().
    const QStringView digits = text.startsWith(u'-') ? text.sliced(1) : text;
    if (digits.isEmpty() || digits.size() > 10)
        return std::nullopt;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const int code = text.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return code;
}

// Reads the number after word and one space: the answer "running 4711" with the word "running"
// gives 4711. Zero stands for no process number, whether the word differs, the number is missing,
// holds another character or overflows.
qint64 ControlRequest::pidInAnswer(QByteArrayView answer, QByteArrayView word)
{
    // The size is tested before the character after the word is read, so an answer of the word
    // alone is not indexed past its end.
    if (!answer.startsWith(word) || answer.size() <= word.size() + 1 || answer[word.size()] != ' ')
        return 0;
    const QByteArrayView number = answer.sliced(word.size() + 1);
    for (const char c : number) {
        if (c < '0' || c > '9')
            return 0;
    }
    bool ok = false;
    const qint64 pid = number.toLongLong(&ok, 10);
    return ok && pid > 0 ? pid : 0;
}
