// The writer's shared error values. Each is created once; callers tell them
// apart by identity (Error::SameAs), never by text. Their texts reach clients
// in HTTP bodies.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace writer::errors {

// "timeout error": a wait on the write loop or on a device's flush task ran
// out of time.
extern const platform::Error ErrTimeout;
// "disk already acquired by other client"
extern const platform::Error ErrAlreadyAcquired;
// "disk not acquired"
extern const platform::Error ErrNotAcquired;
// "access denied"
extern const platform::Error ErrAccessDenied;
// "checksum mismatch": a checksummed write whose decoded bytes do not match
// the checksum its request named; nothing of it was written.
extern const platform::Error ErrChecksumMismatch;
// A checksummed write whose decoded bytes exceed the bound on what such a
// write may hold in memory; nothing of it was written.
extern const platform::Error ErrTooLarge;

// The kind of the errors that refuse a malformed checksum header (each with
// its own text, naming the header).
inline constexpr std::string_view kBadChecksumHeader = "writer.BadChecksumHeader";
inline bool IsBadChecksumHeader(const platform::Error& e) { return e.Is(kBadChecksumHeader); }

}  // namespace writer::errors
