// The writer's shared error values. Each is created once; callers tell them
// apart by identity (Error::SameAs), never by text. Their texts reach clients
// in HTTP bodies.
#pragma once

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

}  // namespace writer::errors
