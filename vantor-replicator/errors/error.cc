/*
 * Tags each error with a kind constant when it is made and later tests for that same constant. A
 * maker and its predicate must therefore name the same kind; the message plays no part in the test
 * and is moved through as given.
 */
#include "vantor-replicator/errors/error.h"

#include <utility>

namespace replicator::errors {

platform::Error NewInvalidDeviceErr(std::string message) {
  return platform::Error::WithKind(std::move(message), kInvalidDevice);
}
bool IsInvalidDevice(const platform::Error& err) { return err.Is(kInvalidDevice); }

platform::Error NewVolumeNotFoundErr(std::string message) {
  return platform::Error::WithKind(std::move(message), kVolumeNotFound);
}
bool IsVolumeNotFound(const platform::Error& err) { return err.Is(kVolumeNotFound); }

platform::Error NewOperationInterruptedErr(std::string message) {
  return platform::Error::WithKind(std::move(message), kOperationInterrupted);
}
bool IsOperationInterrupted(const platform::Error& err) { return err.Is(kOperationInterrupted); }

}  // namespace replicator::errors
