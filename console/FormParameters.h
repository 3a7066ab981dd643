#pragma once

#include <QString>

#include <utility>
#include <vector>

class QUrlQuery;

namespace TVL {

// The parameters of a URL's query as a browser's form or URLSearchParams writes them: a "+"
// is a space and a "%2B" a plus sign, where QUrlQuery alone would read both as a plus sign.
class FormParameters
{
public:
    static std::vector<std::pair<QString, QString>> of(const QUrlQuery &query);
};

} // namespace TVL
