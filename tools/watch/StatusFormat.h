#pragma once

// How tvl-watch writes what the service reports: an aligned table for the registry, one line
// per change, and JSON Lines for scripts.

#include "ApplicationClientCodec.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace TVL {

// "Deregistered", "Lost", "Unconfirmed", "Registered"; "Unknown (n)" for any other value.
QString availabilityName(quint8 availability);

// The registry as a table with a heading, one row per radio in ascending ESN order, and a line
// counting the radios. Every line ends with a line feed.
QString registryTable(std::vector<RadioStatusRecord> radios);

// One change: the local time with milliseconds and the radio's columns, padded so successive
// lines align. Ends with a line feed.
QString changeLine(const RadioStatusRecord &radio, const QDateTime &time);

// One JSON object on one line, ending with a line feed: esn, suid (14 hexadecimal digits),
// address (dotted, or null for none), availability (its name), secondary, services and, when
// time is given, time (ISO 8601, UTC, milliseconds).
QString jsonLine(const RadioStatusRecord &radio, const std::optional<QDateTime> &time);

// The record that ends the initial registry in JSON Lines: {"endOfRegistry":true,"radios":N},
// N the number of radio lines before it. Ends with a line feed.
QString endOfRegistryJson(size_t radios);

// The number of radios of each availability, Registered first, then the total, one
// "<name>  <count>" line each.
QString summaryTable(const std::vector<RadioStatusRecord> &radios);
// The same counts as one JSON object on one line: {"Registered":n,...,"total":n}.
QString summaryJson(const std::vector<RadioStatusRecord> &radios);

} // namespace TVL
