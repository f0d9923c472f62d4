/*
 * Translates between the error numbers of the two systems. winErrorFromErrno turns an errno into a
 * Windows number, and winErrorText turns such a number into a sentence. An errno without a
 * counterpart travels inside the number, marked by kErrnoBit, so the text function can still
 * recover it. Neither function keeps state, and both give a result for any input.
 */
#include "platform/win32/WinError.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The customer bit of a Windows error number: set on an errno that has no Windows twin.
constexpr uint32_t kErrnoBit = 0x20000000u;

}  // namespace

std::string winErrorText(uint32_t error)
{
    // The switch runs on a plain integer, so the compiler does not point out an enumerator without
    // a case; a new one needs its line here or it ends as an unknown error.
    switch (error) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorInvalidFunction: return "Incorrect function.";
    case kErrorBadCommand: return "The device does not recognize the command.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorDevNotExist: return "The specified network resource or device is no longer available.";
    case kErrorNoMoreItems: return "No more data is available.";
    // The placeholders are returned as they stand; nothing here fills them in.
    case kErrorMrMidNotFound: return "The system cannot find message text for message number 0x%1 in the message file for %2.";
    case kErrorOperationAborted: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case kErrorIoIncomplete: return "Overlapped I/O event is not in a signaled state.";
    case kErrorNotFound: return "Element not found.";
    case kErrorInternalError: return "An internal error occurred.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBrokenPipe: return "The pipe has been ended.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorSemTimeout: return "The semaphore timeout period has expired.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    case kErrorPipeBusy: return "All pipe instances are busy.";
    case kErrorNoData: return "The pipe is being closed.";
    case kErrorPipeNotConnected: return "No process is on the other end of the pipe.";
    case kErrorMoreData: return "More data is available.";
    case kErrorIoPending: return "Overlapped I/O operation is in progress.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorCancelled: return "The operation was canceled by the user.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorUnknownComponent: return "The file or folder is not a valid component.";
    case kErrorSuccessRebootRequired: return "The requested operation is successful. Changes will not be effective until the system is rebooted.";
    case kErrorElevationRequired: return "The requested operation requires elevation.";
    case kErrorInfInUseByDevices: return "The driver package is in use by devices.";
    case kErrorNoDriverSelected: return "There is no driver selected for the device information set or element.";
    case kErrorInvalidDevinstName: return "The device instance name is invalid.";
    case kErrorInvalidClass: return "The class is invalid.";
    case kErrorNoSuchDevinst: return "The device instance does not exist.";
    case kErrorNoSystemResources: return "Insufficient system resources exist to complete the requested service.";
    default: break;
    }
    // An error of the system without a Windows twin carries its errno: its own text names it.
    if ((error & 0xE0000000u) == kErrnoBit) {
        // The mask compares the top three bits, so device set-up numbers such as 0xE0000203, which
        // have all three set, are not taken for an errno. For 0x20000068 the bit is removed,
        // leaving 104, on Linux ECONNRESET, and the result is "Connection reset by peer.". For a
        // number the C library does not know, the description is null and control goes on to the
        // last line.
        if (const char* text = ::strerrordesc_np(static_cast<int>(error & ~kErrnoBit))) return std::string(text) + ".";
    }
    // The number is printed in decimal: 4, which has no case above, gives "Unknown error 4.".
    return "Unknown error " + std::to_string(error) + ".";
}

// Several errno values share one number, so the errno cannot be recovered from a translated
// result; a caller that needs it must keep it.
uint32_t winErrorFromErrno(int err)
{
    switch (err) {
    // Without this case, zero would reach the default and come back as 0x20000000, which is no
    // longer success.
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case EEXIST: return kErrorAlreadyExists;
    // This is 121, the semaphore timeout, and not kErrorTimeout (1460); a caller that tests for a
    // timed-out system call must compare with 121.
    case ETIMEDOUT: return kErrorSemTimeout;
    // Gives the same number as ENOENT, so a caller sees 2 both when a socket's path is missing and
    // when nobody listens on it.
    case ECONNREFUSED: return kErrorFileNotFound;
    case EMSGSIZE: return kErrorMoreData;
    case ENOBUFS: return kErrorNoSystemResources;
    case ECANCELED: return kErrorCancelled;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    // ECONNRESET, 104 on Linux, becomes 0x20000068. The bit keeps it apart from the Windows number
    // 104, and winErrorText takes it off again.
    default: return kErrnoBit | static_cast<uint32_t>(err);
    }
}

}  // namespace platform
