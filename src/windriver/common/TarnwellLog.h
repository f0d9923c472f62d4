#pragma once

#include "platform/kernel/KernelLog.h"

// The drivers' log lines in the kernel debug log: level, the function that writes the line,
// its line number, then the text. A plain failure status is written as "0x%08x".
#define TW_LOG_INFO(format, ...) \
    ::kernel::kernelPrint("[tarnwell] INFO :%s(line %d) " format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define TW_LOG_WARN(format, ...) \
    ::kernel::kernelPrint("[tarnwell] WARN :%s(line %d) " format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define TW_LOG_ERROR(format, ...) \
    ::kernel::kernelPrint("[tarnwell] ERROR:%s(line %d) " format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
