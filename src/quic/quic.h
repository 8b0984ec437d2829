// The QUIC module: dial and serve QUIC connections (ngtcp2 + GnuTLS) and use
// their bidirectional streams as byte streams. This module alone uses the
// QUIC and TLS libraries, opened on the first dial or listen; its headers
// show neither.
#pragma once

#include "quic/addr.h"    // IWYU pragma: export
#include "quic/config.h"  // IWYU pragma: export
#include "quic/conn.h"    // IWYU pragma: export
#include "quic/server.h"  // IWYU pragma: export
