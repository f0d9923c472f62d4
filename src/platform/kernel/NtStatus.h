#pragma once

#include <cstdint>

// Kernel completion status values. The numbers are the public Windows values because they
// travel to user mode (where they become error numbers) and into log lines as "0x%08x".
namespace kernel {

using NtStatus = uint32_t;

constexpr NtStatus kStatusSuccess = 0x00000000;
constexpr NtStatus kStatusTimeout = 0x00000102;
constexpr NtStatus kStatusPending = 0x00000103;
constexpr NtStatus kStatusBufferOverflow = 0x80000005;
constexpr NtStatus kStatusNoMoreEntries = 0x8000001A;
constexpr NtStatus kStatusUnsuccessful = 0xC0000001;
constexpr NtStatus kStatusNotImplemented = 0xC0000002;
constexpr NtStatus kStatusInvalidParameter = 0xC000000D;
constexpr NtStatus kStatusNoSuchDevice = 0xC000000E;
constexpr NtStatus kStatusInvalidDeviceRequest = 0xC0000010;
constexpr NtStatus kStatusAccessDenied = 0xC0000022;
constexpr NtStatus kStatusBufferTooSmall = 0xC0000023;
constexpr NtStatus kStatusObjectNameInvalid = 0xC0000033;
constexpr NtStatus kStatusObjectNameNotFound = 0xC0000034;
constexpr NtStatus kStatusObjectNameCollision = 0xC0000035;
constexpr NtStatus kStatusDeletePending = 0xC0000056;
constexpr NtStatus kStatusInsufficientResources = 0xC000009A;
constexpr NtStatus kStatusNotSupported = 0xC00000BB;
constexpr NtStatus kStatusDeviceDoesNotExist = 0xC00000C0;
constexpr NtStatus kStatusInternalError = 0xC00000E5;
constexpr NtStatus kStatusCancelled = 0xC0000120;
constexpr NtStatus kStatusFileClosed = 0xC0000128;
constexpr NtStatus kStatusInvalidDeviceState = 0xC0000184;

// True for success and informational values (severity bits 00 and 01), as callers test
// "the status is not below 0".
constexpr bool ntSuccess(NtStatus status)
{
    return (status & 0x80000000u) == 0;
}

// True for error values (severity bits 11): such a completion returns no output data.
constexpr bool ntError(NtStatus status)
{
    return (status >> 30) == 3;
}

}  // namespace kernel
