/*
 * Turns the text form of a USB command into a usbstack Transfer, runs it and reports the result as
 * text with an exit code. runUrbCommand parses options and positionals, fills one Transfer
 * according to the kind and submits it as often as asked, one after the other; a malformed command
 * ends with the usage text before anything is sent. The loop kind goes to runLoop, which starts
 * transfers asynchronously and checks that each IN returns its OUT's bytes. There the completion
 * callbacks share the step list and counters with the loop under one mutex.
 */
#include "UrbCommand.h"
#include "CommandText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/kernel/KString.h"
#include "platform/kernel/Request.h"
#include "platform/usbstack/GenericUsbDriver.h"

using namespace kernel;
using usbstack::Transfer;
using usbstack::TransferResult;

// A const pointer at namespace scope would be private to this file; the extern declaration in
// UrbCommand.h, included above, is what lets other files link to it.
const char* const kUrbUsage =
    "urb CHILD control REQUEST-TYPE REQUEST VALUE INDEX LENGTH [OUT-HEX] [--cancel-after MS] [--count N] |\n"
    "urb CHILD bulk|interrupt ENDPOINT IN-LENGTH|OUT-HEX|--size N [--cancel-after MS] [--count N] [--stream ID] |\n"
    "urb CHILD iso ENDPOINT IN-LENGTH|OUT-HEX [--packets N] [--cancel-after MS] [--count N] |\n"
    "urb CHILD reset-pipe ENDPOINT | urb CHILD abort-pipe ENDPOINT [--stream ID] |\n"
    "urb CHILD open-streams ENDPOINT COUNT | urb CHILD close-streams ENDPOINT |\n"
    "urb CHILD select-interface INTERFACE ALTERNATE |\n"
    "urb CHILD loop OUT-ENDPOINT IN-ENDPOINT [--count N] [--min-size A] [--max-size B] [--seed S] [--log-sizes 1]\n"
    "    [--queue N]\n";

namespace {

std::string status32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// One bulk or interrupt transfer of devctl moves up to 64 MiB: more than the client's channel
// takes, so that what a driver does with a transfer too large for it can be seen.
constexpr unsigned long kMaxBulkLength = 1ul << 26;

// Bytes for an OUT transfer of `size` that the reader can check: a splitmix64 stream seeded
// from `random`, eight bytes a step (the loop moves up to megabytes per transfer).
std::vector<uint8_t> generated(size_t size, std::mt19937* random)
{
    std::vector<uint8_t> bytes(size);
    uint64_t state = (static_cast<uint64_t>((*random)()) << 32) | (*random)();
    for (size_t at = 0; at < size; at += 8) {
        uint64_t word = (state += 0x9E3779B97F4A7C15ull);
        word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9ull;
        word = (word ^ (word >> 27)) * 0x94D049BB133111EBull;
        word ^= word >> 31;
        // The last step copies only what is left: 13 bytes are written as 8 and then 5.
        std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, size - at));
    }
    return bytes;
}

// Explains why a transfer could not be started, as opposed to one that ran and ended in an error.
// The text ends in a newline because runUrbCommand returns it as the whole output and runLoop puts
// it on its last line.
std::string submitFailure(const std::string& child, NtStatus status)
{
    switch (status) {
        case kStatusNoSuchDevice: return "no USB device driven by the generic driver at " + child + "\n";
        case kStatusInvalidDeviceState: return child + " has no configuration selected\n";
        case kStatusInvalidParameter: return child + " has no pipe (or stream) for that endpoint\n";
        default: return "cannot submit to " + child + ": " + status32(status) + "\n";
    }
}

// The options after the positional arguments: "--NAME VALUE" pairs from `names`.
bool parseOptions(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& names,
                  std::vector<std::string>* positional, std::vector<std::pair<std::string, unsigned long>>* options)
{
    for (size_t i = from; i < args.size(); ++i) {
        // Options and positionals may come in any order; whatever does not begin with "--" is
        // positional.
        if (args[i].rfind("--", 0) != 0) {
            positional->push_back(args[i]);
            continue;
        }
        bool known = false;
        for (const std::string& name : names) known = known || args[i] == "--" + name;
        unsigned long value = 0;
        // Each option needs a number after it, so a known name at the very end is refused just as
        // an unknown name is.
        if (!known || i + 1 >= args.size() || !parseNumber(args[i + 1], 0xFFFFFFFFul, &value)) return false;
        options->emplace_back(args[i].substr(2), value);
        ++i;
    }
    return true;
}

// The last of repeated options wins: "--count 2 --count 5" gives 5.
unsigned long optionOr(const std::vector<std::pair<std::string, unsigned long>>& options, const std::string& name,
                       unsigned long fallback)
{
    for (const auto& [n, v] : options) {
        if (n == name) fallback = v;
    }
    return fallback;
}

bool hasOption(const std::vector<std::pair<std::string, unsigned long>>& options, const std::string& name)
{
    for (const auto& [n, v] : options) {
        if (n == name) return true;
    }
    return false;
}

uint32_t runLoop(const std::string& child, const std::vector<std::string>& positional,
                 const std::vector<std::pair<std::string, unsigned long>>& options, std::string* output)
{
    unsigned long outEndpoint = 0, inEndpoint = 0;
    const unsigned long count = optionOr(options, "count", 1), minSize = optionOr(options, "min-size", 1),
                        maxSize = optionOr(options, "max-size", 512);
    // The limit of 0x0F keeps the direction bit out of the OUT endpoint, while the IN endpoint
    // must have it (0x80). The defaults take part in the size check: "--min-size 1000" alone is
    // refused, because max-size is then 512.
    if (positional.size() != 2 || !parseNumber(positional[0], 0x0F, &outEndpoint) ||
        !parseNumber(positional[1], 0xFF, &inEndpoint) || (inEndpoint & 0x80) == 0 || minSize > maxSize ||
        maxSize > (1ul << 24)) {
        *output = kUrbUsage;
        return 2;
    }
    // Sizes and data are both drawn from this generator, on the loop's own thread and as each step
    // is created, so the timing of completions has no influence on them.
    std::mt19937 random(static_cast<uint32_t>(optionOr(options, "seed", 1)));
    std::uniform_int_distribution<unsigned long> evenSizes(minSize, maxSize);
    // --log-sizes 1: sizes spread evenly over their logarithm, so that a run from 1 byte to
    // 1 MiB has as many transfers of a few bytes as of a few hundred KiB, and a long run stays
    // short enough to make.
    const bool logSizes = optionOr(options, "log-sizes", 0) != 0;
    // The upper end is log(max + 1) because the cast below cuts off fractions: with a maximum of
    // 512, draws up to just under 513 give 512. For 1 to 512 the middle of the range is about
    // 3.12, which gives 22 bytes, so about half the transfers are that small. The clamp catches
    // rounding at either end.
    std::uniform_real_distribution<double> logSize(std::log(static_cast<double>(std::max(minSize, 1ul))),
                                                   std::log(static_cast<double>(maxSize) + 1));
    auto sizes = [&](std::mt19937& r) {
        if (!logSizes) return evenSizes(r);
        return std::clamp(static_cast<unsigned long>(std::exp(logSize(r))), minSize, maxSize);
    };
    // --queue N: N transfers outstanding at a time, as a class driver keeps its pipes busy:
    // the OUT and IN of one step travel in the order they were started, so each IN still
    // reads back its own OUT's bytes. With 1, each waits for the one before.
    const size_t queue = std::max<unsigned long>(1, optionOr(options, "queue", 1));
    // One OUT and the IN that reads it back. Callbacks hold a plain pointer to the step, so it may
    // leave the list only when finished is 2, which means that neither transfer will touch it
    // again.
    struct Step {
        std::vector<uint8_t> outData;
        TransferResult results[2];  // OUT, IN
        Request* requests[2] = {};
        int finished = 0;
        bool refused = false;  // one of its transfers could not be started (and is not counted)
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Step>> steps;  // started, oldest first
    size_t outstanding = 0;
    bool stopping = false, cancelled = false;
    unsigned long done = 0, failures = 0;
    uint64_t bytes = 0;
    std::string firstFailure;
    // Keeps only the first message but counts every failure. The number shown is the count of
    // steps accounted for so far, which for a step checked at the front of the list is its own
    // index, from 0.
    auto fail = [&](const std::string& why) {
        if (failures++ == 0) firstFailure = "transfer " + std::to_string(done) + ": " + why;
    };
    const auto started = std::chrono::steady_clock::now();
    // The mutex is held through the whole loop except while waiting and while starting a transfer;
    // the callbacks get in only then.
    std::unique_lock<std::mutex> lock(mutex);
    for (unsigned long next = 0;;) {  // next: the transfer to start, OUT of step next/2 when even
        // Steps are checked strictly from the oldest on. One that finishes early stays in the list
        // until those before it are done, which keeps the transfer numbers in order.
        while (!steps.empty() && steps.front()->finished == 2) {
            const Step& step = *steps.front();
            for (Request* request : step.requests) {
                if (request) request->dereference();
            }
            // The failure was already recorded when the start was refused, so the step is dropped
            // without adding to done.
            if (step.refused) {
                steps.pop_front();
                continue;
            }
            const TransferResult& wrote = step.results[0];
            const TransferResult& read = step.results[1];
            std::string why;
            // The OUT is judged first, since an IN cannot be expected to match data that was not
            // fully sent.
            if (!ntSuccess(wrote.status) || wrote.transferred != step.outData.size()) {
                why = "OUT " + status32(wrote.status) + ", " + std::to_string(wrote.transferred) + " of " +
                      std::to_string(step.outData.size()) + " bytes";
            } else if (!ntSuccess(read.status) || read.inData != step.outData) {
                why = "IN " + status32(read.status) + ", " + std::to_string(read.transferred) + " of " +
                      std::to_string(step.outData.size()) + " bytes" +
                      (ntSuccess(read.status) && read.transferred == step.outData.size() ? ", data differs" : "");
            }
            if (why.empty()) {
                // Counts a step's data once, not per direction: a good 512-byte round trip adds
                // 512.
                bytes += step.outData.size();
            } else {
                fail(why + "\n");
                // Transfers started behind a failed one may wait for data that never comes.
                stopping = stopping || queue > 1;
            }
            steps.pop_front();
            ++done;
        }
        // With a count of 0 this holds at once, and the run ends with nothing sent and no failure.
        // The function must not go on to return while outstanding is above 0, because the
        // callbacks refer to its local variables.
        if (stopping || next == 2 * static_cast<uint64_t>(count)) {
            if (outstanding == 0) break;
            // Past a failure, a transfer still in flight may wait for data that never comes:
            // what has not ended after a second without any progress is cancelled.
            const bool progressed = changed.wait_for(lock, std::chrono::seconds(1), [&] {
                return outstanding == 0 || (!steps.empty() && steps.front()->finished == 2);
            });
            // Without a failure, a slow run is simply waited for, a second at a time. The
            // cancelled flag keeps the requests from being cancelled again on each later round.
            if (!progressed && stopping && !cancelled) {
                cancelled = true;
                for (const auto& step : steps) {
                    for (Request* request : step->requests) {
                        if (request) request->cancel();
                    }
                }
            }
            continue;
        }
        if (outstanding >= queue) {
            // No condition is needed here: any wake-up goes back to the top, where finished steps
            // are collected and the queue is checked again. The lock is held from that check into
            // the wait, so a completion in between cannot be missed.
            changed.wait(lock);
            continue;
        }
        const bool isOut = next % 2 == 0;
        if (isOut) {
            steps.push_back(std::make_unique<Step>());
            steps.back()->outData = generated(sizes(random), &random);
        }
        // An IN belongs to the newest step. That step is still in the list, because with only its
        // OUT ended its finished count is at most 1.
        Step* step = steps.back().get();
        Transfer transfer;
        transfer.kind = Transfer::Kind::BulkOrInterrupt;
        transfer.endpointAddress = static_cast<uint8_t>(isOut ? outEndpoint : inEndpoint);
        if (isOut) {
            transfer.outData = step->outData;
        } else {
            transfer.inLength = static_cast<uint32_t>(step->outData.size());
        }
        // Counted before the start, because the callback may run before startTransfer returns and
        // would otherwise take the unsigned counter below 0.
        ++outstanding;
        ++next;
        // The callback takes this mutex, so holding it across the start would deadlock if the
        // transfer completed on this thread.
        lock.unlock();
        const int slot = isOut ? 0 : 1;
        NtStatus status = usbstack::startTransfer(
            toKString(child), transfer,
            [&, step, slot](const TransferResult& result) {
                // Notifying with the mutex held keeps the condition variable alive: the loop
                // cannot see outstanding reach 0 and return before this lock is released.
                std::lock_guard<std::mutex> doneLock(mutex);
                step->results[slot] = result;
                ++step->finished;
                --outstanding;
                changed.notify_all();
            },
            &step->requests[slot]);
        lock.lock();
        if (!ntSuccess(status)) {
            // The device is gone or cannot take transfers: no use going on.
            --outstanding;
            step->refused = true;
            // A refused OUT counts for both halves, since its IN will not be started. A refused IN
            // adds 1, and its OUT's own completion supplies the other.
            step->finished += isOut ? 2 : 1;
            fail(submitFailure(child, status));
            stopping = true;
        } else if (queue == 1) {
            // One at a time: an IN follows only an OUT that went through.
            changed.wait(lock, [&] { return outstanding == 0; });
            // The IN is skipped by counting it as finished and moving next on to the following
            // OUT. With a queue of 1 the run then goes on to the next step; only a refused start
            // ends it early.
            if (isOut && !ntSuccess(step->results[0].status)) {
                ++step->finished;
                ++next;
            }
        }
    }
    lock.unlock();
    // A run that stopped early can leave a step whose IN was never started: its OUT is done,
    // and the reference to it is let go here.
    for (const auto& step : steps) {
        for (Request* request : step->requests) {
            if (request) request->dereference();
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::ostringstream text;
    text << "Loop: count " << done << ", bytes " << bytes << ", failures " << failures << ", elapsed " << elapsed
         << " ms\n";
    if (!firstFailure.empty()) text << "First failure: " << firstFailure;
    *output = text.str();
    // A refused start counts as a failure too, although its step is missing from the printed
    // count.
    return failures == 0 ? 0 : 1;
}

}  // namespace

uint32_t runUrbCommand(const std::vector<std::string>& args, std::string* output)
{
    if (args.size() < 3) {
        *output = kUrbUsage;
        return 2;
    }
    const std::string& child = args[1];
    const std::string& kind = args[2];
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, unsigned long>> options;
    // Each form accepts only its own option names, so "--queue" on a bulk transfer or "--stream"
    // on a loop gives the usage text.
    const std::vector<std::string> names =
        kind == "loop" ? std::vector<std::string>{"count", "min-size", "max-size", "seed", "log-sizes", "queue"}
                       : std::vector<std::string>{"cancel-after", "size", "count", "packets", "stream"};
    if (!parseOptions(args, 3, names, &positional, &options)) {
        *output = kUrbUsage;
        return 2;
    }
    if (kind == "loop") return runLoop(child, positional, options, output);

    Transfer transfer;
    // Stays false when no branch below matches, so an unknown kind or a wrong number of arguments
    // ends in the usage text.
    bool usable = false;
    if (kind == "control" && (positional.size() == 5 || positional.size() == 6) && !hasOption(options, "size")) {
        unsigned long fields[5];
        const unsigned long limits[5] = {0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF};
        usable = true;
        for (int i = 0; i < 5; ++i) usable = usable && parseNumber(positional[i], limits[i], &fields[i]);
        // The fields may be read only when all five parsed; the first bad one stops the parsing
        // and leaves the rest unset.
        if (usable) {
            // The setup packet holds its 16-bit fields low byte first: a VALUE of 0x0100 becomes
            // the bytes 0x00, 0x01.
            const uint8_t setup[8] = {static_cast<uint8_t>(fields[0]), static_cast<uint8_t>(fields[1]),
                                      static_cast<uint8_t>(fields[2]), static_cast<uint8_t>(fields[2] >> 8),
                                      static_cast<uint8_t>(fields[3]), static_cast<uint8_t>(fields[3] >> 8),
                                      static_cast<uint8_t>(fields[4]), static_cast<uint8_t>(fields[4] >> 8)};
            std::copy(setup, setup + 8, transfer.setup);
            // Bit 7 of the request type gives the direction: 0x80 is IN, 0x00 is OUT.
            const bool in = (fields[0] & 0x80) != 0;
            // OUT data is exactly wLength bytes; an IN request carries none.
            if (in) {
                usable = positional.size() == 5;
            } else if (positional.size() == 6) {
                usable = parseHex(positional[5], &transfer.outData) && transfer.outData.size() == fields[4];
            } else {
                usable = fields[4] == 0;
            }
        }
    } else if ((kind == "reset-pipe" || kind == "abort-pipe") && positional.size() == 1 &&
               options.size() == (kind == "abort-pipe" && hasOption(options, "stream") ? 1u : 0u)) {
        unsigned long endpoint = 0;
        transfer.kind = kind == "reset-pipe" ? Transfer::Kind::ResetPipe : Transfer::Kind::AbortPipe;
        // The low four bits are the endpoint number. Both 0x00 and 0x80 name endpoint 0, the
        // control endpoint, and are refused.
        usable = parseNumber(positional[0], 0xFF, &endpoint) && (endpoint & 0x0F) != 0;
        transfer.endpointAddress = static_cast<uint8_t>(endpoint);
    } else if (kind == "select-interface" && positional.size() == 2 && options.empty()) {
        unsigned long number = 0, alternate = 0;
        transfer.kind = Transfer::Kind::SelectInterface;
        usable = parseNumber(positional[0], 0xFF, &number) && parseNumber(positional[1], 0xFF, &alternate);
        transfer.interfaceNumber = static_cast<uint8_t>(number);
        transfer.alternateSetting = static_cast<uint8_t>(alternate);
    } else if ((kind == "open-streams" && positional.size() == 2) || (kind == "close-streams" && positional.size() == 1)) {
        // The static streams of a bulk endpoint: they stay open for later transfers with --stream.
        unsigned long endpoint = 0, count = 0;
        transfer.kind = kind == "open-streams" ? Transfer::Kind::OpenStreams : Transfer::Kind::CloseStreams;
        // open-streams needs a count of at least 1; close-streams has no second argument, so its
        // count stays 0.
        usable = options.empty() && parseNumber(positional[0], 0xFF, &endpoint) && (endpoint & 0x0F) != 0 &&
                 (positional.size() == 1 || (parseNumber(positional[1], 65533, &count) && count >= 1));
        transfer.endpointAddress = static_cast<uint8_t>(endpoint);
        transfer.streams = static_cast<uint32_t>(count);
    } else if (kind == "iso" && positional.size() == 2 && !hasOption(options, "size")) {
        unsigned long endpoint = 0, length = 0;
        transfer.kind = Transfer::Kind::Isochronous;
        usable = parseNumber(positional[0], 0xFF, &endpoint) && (endpoint & 0x0F) != 0;
        transfer.endpointAddress = static_cast<uint8_t>(endpoint);
        const unsigned long packets = optionOr(options, "packets", 1);
        usable = usable && packets >= 1 && packets <= 1024;
        transfer.packets = static_cast<uint32_t>(packets);
        // The empty branch keeps an earlier refusal: the branches after it assign usable afresh
        // and could turn it back to true.
        if (!usable) {
        } else if (endpoint & 0x80) {
            usable = parseNumber(positional[1], 1ul << 24, &length);
            transfer.inLength = static_cast<uint32_t>(length);
        } else {
            usable = parseHex(positional[1], &transfer.outData);
        }
    } else if ((kind == "bulk" || kind == "interrupt") && positional.size() + hasOption(options, "size") == 2 &&
               !hasOption(options, "packets")) {
        // "--size" stands in for the second positional, so "bulk 0x02 --size 4096" and "bulk 0x81
        // 512" both reach this branch. For an IN endpoint the length must be positional, and
        // "--size" is refused below.
        unsigned long endpoint = 0;
        transfer.kind = Transfer::Kind::BulkOrInterrupt;
        usable = parseNumber(positional[0], 0xFF, &endpoint) && (endpoint & 0x0F) != 0;
        transfer.endpointAddress = static_cast<uint8_t>(endpoint);
        unsigned long length = 0;
        if (!usable) {
        } else if (endpoint & 0x80) {
            usable = positional.size() == 2 && parseNumber(positional[1], kMaxBulkLength, &length);
            transfer.inLength = static_cast<uint32_t>(length);
        } else if (hasOption(options, "size")) {
            length = optionOr(options, "size", 0);
            // The seed is fixed, so the same size gives the same bytes on every run. The limit is
            // checked before the data is generated, so a huge size does not allocate memory first.
            std::mt19937 random(1);
            usable = length <= kMaxBulkLength;
            if (usable) transfer.outData = generated(length, &random);
        } else {
            usable = parseHex(positional[1], &transfer.outData);
        }
    }
    if (!usable) {
        *output = kUrbUsage;
        return 2;
    }
    if (hasOption(options, "stream")) {
        const unsigned long stream = optionOr(options, "stream", 0);
        // Option values are parsed only as 32-bit numbers, so the range is checked here. An
        // interrupt transfer shares its transfer kind with bulk, which is why the test goes by the
        // command word.
        if (stream == 0 || stream > 65533 || (kind != "bulk" && kind != "abort-pipe")) {
            *output = kUrbUsage;
            return 2;
        }
        transfer.streamId = static_cast<uint32_t>(stream);
    }
    if (hasOption(options, "cancel-after")) {
        // Capped at the largest int: 0xFFFFFFFF would otherwise turn into a negative delay in the
        // cast.
        transfer.cancelAfterMs = static_cast<int>(std::min<unsigned long>(optionOr(options, "cancel-after", 0), 0x7FFFFFFF));
    }
    // --count N: the same transfer N times one after the other, timed here, so that a
    // benchmark sees the round trips and not the cost of starting devctl. The result shown is
    // the last one's; a transfer that fails ends the run.
    const unsigned long count = std::max<unsigned long>(1, optionOr(options, "count", 1));
    TransferResult result;
    unsigned long done = 0;
    const auto started = std::chrono::steady_clock::now();
    for (; done < count; ++done) {
        // Starts each round empty, so that a failing round does not show data or packets of the
        // one before.
        result = TransferResult{};
        NtStatus status = usbstack::submitTransfer(toKString(child), transfer, &result);
        // A transfer that cannot be submitted replaces the whole report, even after good rounds.
        // One that was submitted but failed leaves the loop with its result, which is printed
        // below.
        if (!ntSuccess(status)) {
            *output = submitFailure(child, status);
            return 1;
        }
        if (!ntSuccess(result.status)) break;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    std::string text = "NT status: " + status32(result.status) + "\nUSBD status: " + status32(result.usbdStatus) +
                       "\nTransferred: " + std::to_string(result.transferred) + "\n";
    // On a failure done counts only the good rounds, so the failed one is added: if the third of 5
    // fails, done is 2 and 3 is shown. When all 5 succeed done is 5, and the minimum keeps it from
    // showing 6.
    if (hasOption(options, "count"))
        text += "Count: " + std::to_string(std::min(done + 1, count)) + ", elapsed " + std::to_string(elapsed) + " us\n";
    for (size_t i = 0; i < result.packets.size(); ++i) {
        text += "Packet " + std::to_string(i) + ": length " + std::to_string(result.packets[i].first) + ", status " +
                status32(result.packets[i].second) + "\n";
    }
    // Pipe and interface commands move no data, even when their endpoint has the IN bit, as in
    // "abort-pipe 0x81", so they print no data line.
    const bool moves = transfer.kind == Transfer::Kind::Control || transfer.kind == Transfer::Kind::BulkOrInterrupt ||
                       transfer.kind == Transfer::Kind::Isochronous;
    // A control transfer has its direction in the setup packet; the other kinds have it in the
    // endpoint address.
    const bool in = transfer.kind == Transfer::Kind::Control ? (transfer.setup[0] & 0x80) != 0
                                                             : (transfer.endpointAddress & 0x80) != 0;
    if (in && moves) text += "Data: " + hexText(result.inData) + "\n";
    *output = text;
    return ntSuccess(result.status) ? 0 : 1;
}
