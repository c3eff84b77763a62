#include "vantor-writer/errors/errors.h"

namespace writer::errors {

const platform::Error ErrTimeout = platform::Error::New("timeout error");
const platform::Error ErrAlreadyAcquired =
    platform::Error::New("disk already acquired by other client");
const platform::Error ErrNotAcquired = platform::Error::New("disk not acquired");
const platform::Error ErrAccessDenied = platform::Error::New("access denied");

}  // namespace writer::errors
