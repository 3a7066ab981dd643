#pragma once

// The application stream format ("TVLA"): the RadioStatus the service sends. The layout is
// written down in docs/protocol.md, section "Application stream"; the constants below are its
// figures. Reading what applications send is ApplicationStreamReader.

#include "base/RadioEntry.h"

#include <QByteArray>

namespace TVL {

// An 8-byte header in front of every message; at most 277 payload bytes (a RadioStatus with
// 255 services), so 285 bytes hold any message. The service writes version 4 and accepts only 4.
constexpr int ApplicationHeaderSize = 8, ApplicationMaxPayload = 277,
              ApplicationMaxMessage = ApplicationHeaderSize + ApplicationMaxPayload;
constexpr int ApplicationVersion = 4;

// The header's type byte. The service sends RadioStatus; applications send the other two.
enum ApplicationMessageType : quint8 { RadioStatus = 1, RediscoveryRequest = 2, NoOperation = 3 };

// The RadioStatus payload in front of the services.
constexpr int RadioStatusFixedPayload = 22;

// Appends the RadioStatus of radio to out: 30 bytes plus one per service. What applications see:
// the secondary registration while there is one (availability Registered), otherwise the primary
// one. Requires at most 255 services in the reported list. Allocates nothing but out's growth.
void appendRadioStatus(QByteArray &out, const RadioEntry &radio);

} // namespace TVL
