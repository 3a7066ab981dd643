#include "qtservice/ControlRequest.h"

#include <QFile>
#include <QString>

namespace {

constexpr QByteArrayView CommandPrefix = "command ";
constexpr QByteArrayView BackupPrefix = "backup ";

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
    if (line.startsWith(CommandPrefix)) {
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
    if (QFile::encodeName(path).size() > MaximumPathLength)
        return QStringLiteral("the path is longer than %1 bytes").arg(MaximumPathLength);
    return QString();
}

std::optional<int> ControlRequest::parseCode(QStringView text)
{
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

qint64 ControlRequest::pidInAnswer(QByteArrayView answer, QByteArrayView word)
{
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
