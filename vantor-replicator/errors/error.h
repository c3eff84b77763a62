// The replicator's three error kinds. Each carries only its message, given
// unchanged as the error's text; they are told apart by kind, never by text.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace replicator::errors {

inline constexpr std::string_view kInvalidDevice = "replicator.ErrInvalidDevice";
inline constexpr std::string_view kVolumeNotFound = "replicator.ErrVolumeNotFound";
inline constexpr std::string_view kOperationInterrupted = "replicator.ErrOperationInterrupted";

// A device that may not be exported.
platform::Error NewInvalidDeviceErr(std::string message);
bool IsInvalidDevice(const platform::Error& err);

// A volume that is not registered, or has no match in the state file.
platform::Error NewVolumeNotFoundErr(std::string message);
bool IsVolumeNotFound(const platform::Error& err);

// A checksumming run whose device disappeared.
platform::Error NewOperationInterruptedErr(std::string message);
bool IsOperationInterrupted(const platform::Error& err);

}  // namespace replicator::errors
