/*
 * Decodes form-encoded query items, keeping their order and repeats.
 */
#include "console/FormParameters.h"

#include <QUrl>
#include <QUrlQuery>

namespace TVL {

namespace {

QString decoded(QString encoded)
{
    // Pluses become spaces before percent decoding, so a%2Bb+c gives "a+b c".
    return QUrl::fromPercentEncoding(encoded.replace(u'+', u' ').toUtf8());
}

} // namespace

std::vector<std::pair<QString, QString>> FormParameters::of(const QUrlQuery &query)
{
    std::vector<std::pair<QString, QString>> parameters;
    for (const auto &[name, value] : query.queryItems(QUrl::FullyEncoded))
        parameters.emplace_back(decoded(name), decoded(value));
    return parameters;
}

} // namespace TVL
