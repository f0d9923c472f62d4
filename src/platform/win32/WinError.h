#pragma once

#include <cstdint>
#include <string>

// The error numbers that the system reports for failed platform calls, with their texts.
// Callers print them as "error %lu (%s)"; the numbers keep their Windows values because
// texts, logs and exit codes carry them.
namespace platform {

enum WinError : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidData = 13,
    kErrorBadCommand = 22,
    kErrorGenFailure = 31,
    kErrorNotSupported = 50,
    kErrorDevNotExist = 55,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorCallNotImplemented = 120,
    kErrorInsufficientBuffer = 122,
    kErrorAlreadyExists = 183,
    kErrorPipeBusy = 231,
    kErrorMoreData = 234,
    kErrorNoData = 232,
    kErrorPipeNotConnected = 233,
    kErrorSemTimeout = 121,
    kErrorInvalidName = 123,
    kErrorNoMoreItems = 259,
    kErrorMrMidNotFound = 317,
    kErrorUnknownComponent = 638,
    kErrorElevationRequired = 740,
    kErrorOperationAborted = 995,
    kErrorIoIncomplete = 996,
    kErrorIoPending = 997,
    kErrorInvalidServiceControl = 1052,
    kErrorServiceAlreadyRunning = 1056,
    kErrorServiceDoesNotExist = 1060,
    kErrorServiceCannotAcceptControl = 1061,
    kErrorServiceNotActive = 1062,
    kErrorFailedServiceControllerConnect = 1063,
    kErrorProcessAborted = 1067,
    kErrorServiceMarkedForDelete = 1072,
    kErrorServiceExists = 1073,
    kErrorNotFound = 1168,
    kErrorCancelled = 1223,
    kErrorInternalError = 1359,
    kErrorTimeout = 1460,
    kErrorNoSystemResources = 1450,
    kErrorInvalidWindowHandle = 1400,
    kErrorCannotFindWndClass = 1407,
    kErrorClassAlreadyExists = 1410,
    kErrorSuccessRebootRequired = 3010,
    kErrorNoDriverSelected = 0xE0000203u,
    kErrorInvalidDevinstName = 0xE0000205u,
    kErrorInvalidClass = 0xE0000209u,
    kErrorNoSuchDevinst = 0xE000020Bu,
    kErrorInfInUseByDevices = 0xE000023Du,
};

// The system's text for an error number, without a trailing line end.
std::string winErrorText(uint32_t error);

// The error number that corresponds to a POSIX errno value; one without a Windows twin is the
// errno with the customer bit (0x20000000) set, and its text is the system's text of the errno.
uint32_t winErrorFromErrno(int err);

}  // namespace platform
