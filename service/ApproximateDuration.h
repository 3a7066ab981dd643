#pragma once

#include <QString>

namespace TVL {

// A span of time as an operator reads it at a glance, in its largest fitting unit rounded to the
// nearest whole one: "about 45 seconds", "about 12 minutes", "about 3 hours", "about 5 days".
// Below a minute and a half it counts seconds, below an hour and a half minutes, below a day
// and a half hours, beyond that days.
QString approximateDuration(qint64 seconds);

} // namespace TVL
