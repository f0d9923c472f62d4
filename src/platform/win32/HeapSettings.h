#pragma once

namespace platform {

// Keeps blocks of up to tens of MiB, and up to 64 MiB of free memory, in the allocator's heap of
// a process that moves transfers: by default the allocator takes blocks from about 128 KiB up
// fresh from the operating system and gives its heap's free top back soon, so every large
// message or buffer costs a fault for each page it touches, and every block given back a flush
// of the memory mappings on each processor the process's threads ran on, which on a busy
// machine takes milliseconds. Called first thing in main.
void keepTransferBuffersInHeap();

}  // namespace platform
