/*
 * Defines the shared error values that callers recognise with SameAs. Copies of them still match,
 * but an error built anew with the same text does not, so code reporting these conditions must
 * return these values.
 */
#include "vantor-writer/errors/errors.h"

namespace writer::errors {

const platform::Error ErrTimeout = platform::Error::New("timeout error");
const platform::Error ErrAlreadyAcquired =
    platform::Error::New("disk already acquired by other client");
const platform::Error ErrNotAcquired = platform::Error::New("disk not acquired");
const platform::Error ErrAccessDenied = platform::Error::New("access denied");
const platform::Error ErrChecksumMismatch = platform::Error::New("checksum mismatch");
const platform::Error ErrTooLarge =
    platform::Error::New("request body too large for a checksummed write (64 MiB at most)");

}  // namespace writer::errors
