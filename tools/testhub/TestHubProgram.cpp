/*
 * Turns the command line into a configured HubServer, runs it and returns the exit status. Parsing
 * has no side effects beyond reading the password and bundle files: it fills a TestHubCommandLine
 * or returns nothing with an error text. runTestHub then loads the script, opens the log, and
 * starts the listener before the outgoing sessions. Failures on the way to the run print one line
 * to standard error and give status 2; after that the status is the server's own.
 */
#include "TestHubProgram.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "HubServer.h"

namespace testhub {

namespace {

// A raw string, printed exactly as it stands, line breaks included; a closing parenthesis directly
// followed by a double quote would end it early. The parser writes only the fields whose options
// occur, so a default stated here has to match the initial value of the field behind it. An option
// or device key added to the parsers below needs its entry here by hand.
const char kHelp[] = R"(testhub: a scripted stand-in for a USB server, for tests, benchmarks and the demo.

It speaks the server side of the client's protocol: framing (stored or LZ4), login, pings,
device announcements, use and stop-using, the other requests, and the USB traffic of
simulated devices. Without a script it behaves as a normal server. It only ever listens on,
or connects to, loopback addresses (127.0.0.0/8, ::1, localhost); it refuses any other.

Usage: testhub [options]

Modes (give --listen, --connect or both):
  --listen HOST:PORT       accept client sessions (PORT 0: any free port). Once listening
                           it prints "PORT <n>" as the first line on standard output.
  --connect HOST:PORT      open a session to a client's reverse-lookup port; may be repeated.
  Several sessions may run at once; each gets its own uuid and plays the script from its start.
  --tls-cert FILE          TLS in the server role on every session, with this certificate
                           (also with --connect: the client stays the TLS client)
  --tls-key FILE           its private key (default: the certificate file)
  --tls-key-password-file FILE  the password of an encrypted key, as the first line of FILE
                           (a file, so that it shows in no process list)
  --tls-client-ca FILE     check client certificates against this CA
  --tls-require-client-cert  refuse clients without a valid certificate

Run:
  --deadline MS            the run ends by itself after MS milliseconds (default 60000)
  --sessions N             the run ends once N sessions have ended (exit 1 if the deadline
                           comes first); without --listen, by default once every --connect
                           session has ended
  --script FILE            play this script in every session ("-": standard input)
  --log FILE               write the JSON lines to FILE instead of standard output

Log: one JSON object per line, each with "t_ms" (milliseconds since start). Every message
received ("dir":"rx") and sent ("dir":"tx") is one line with session, type, name, address,
payloadLength, requestId, size, compressedSize, uncompressedSize and "head" (the first 64
bytes in hex); a received request that breaks its layout also has "layout", a stream request
"streams" (the stream ids it names: "1,2" for an enable, "2" for a transfer). Events
(listening, session, ended, fault, frame-error, script-failed, deadline, exit) carry "event".

Server model:
  --name TEXT              server name (default "Hub A")
  --serial TEXT            server serial (default "SERIAL-1")
  --version M.N.R          server version (default 5.1.0)
  --protocol N             protocol version in the login answer (default 8; others are refused
                           by the client)
  --login-length N         payloadLength of the login answer (default 724; fields beyond it
                           are left out)
  --hostname TEXT          host name (default "hubhost")
  --interface TEXT         interface name (default "lo")
  --remote-admin           announce remote administration
  --admin-bundle FILE      administer with this layout and script (plain XRC; sent encrypted
                           with the administrator password); implies --remote-admin
  --admin-password TEXT    the administrator password (default empty)
  --admin-reply RULE       COMMAND=FUNCTION,TEXT1,TEXT3: answer a request whose first text is
                           COMMAND by calling FUNCTION with TEXT1 (and TEXT3 when not empty);
                           every request and password change is logged decrypted (without
                           the password)
  --uasp                   announce UASP support (the login answer's byte 756); without it
                           a client gives its local system a storage device's UAS
                           alternate as bulk-only (protocol 0x50)
  --instance-prefix TEXT   instance prefix in bind records (default "TESTHUB")
  --no-auto                no default answers at all (the script does everything)
  --no-ping-answers        leave the client's pings unanswered
  --ping-delay MS          answer pings after MS milliseconds
  --server-ping MS         send the server's own ping every MS milliseconds
  --frame auto|stored|lz4  how messages are framed (default auto: LZ4 above the limit when
                           the block is shorter)
  --compression-limit N    the limit for auto (default 384)

  Default answers: login -> login answer with a fresh uuid per session; ping -> ping answer;
  client ready -> one announcement per device; use -> bind answer (1 and the full bind record
  from the device's descriptors; -1 unknown device, -6 used by another session, -7 password
  needed, -8 user name and password needed), then an announcement (state 3) to every ready
  session; stop using -> unbind answer (0, or -1 when this session does not use it), then an
  announcement (state 1); device password -> password answer when the MD5 matches; rename,
  nickname, relay toggle -> the change is announced; port power -> 0; admin start -> empty
  script; remote exec -> echo; ignore/unignore/list, reverse client add/remove/list -> kept
  lists ("vvvv/pppp[/serial]" and "host:port", comma separated); time in use -> the bind time.
  A session that ends lets go of its devices.

Devices:
  --device SPEC            add a device; SPEC is key=value pairs separated by commas:
      addr=N (default 7)  kind=loopback|interrupt|storage|iso|streams|serial (default loopback)
      vid=0x1234 pid=0x5678 bcd=0x0100 speed=0..3 (low, full, high, super; default 2)
      A SuperSpeed device (speed=3) reports USB 3.0 (bcdUSB 0x0300, control packets of
      2^9 bytes), 1024-byte bulk packets, an endpoint companion behind each endpoint and a
      BOS descriptor (USB 2.0 extension, SuperSpeed capability).
      vendor=TEXT product=TEXT serial=TEXT nickname=TEXT
      password=TEXT [user=TEXT]   the device asks for a password (and user name) first
  Each device answers control transfers with its descriptors (device, configuration,
  strings 0-3) and the standard requests (configuration, interface, status, features);
  anything else stalls (-32).
      loopback   bulk OUT 0x01, bulk IN 0x81: OUT data comes back on IN, in order; an IN
                 waits for data; an abort ends waiting INs with -2
      interrupt  interrupt IN 0x81 answers at once with an 8-byte report (a counter, then the
                 first 4 bytes of the last OUT report); interrupt OUT 0x02
      storage    mass storage over a 128 KiB RAM disk (256 blocks of 512 bytes), interface
                 0 in two alternate settings. 0: bulk-only (protocol 0x50), bulk IN 0x81
                 and bulk OUT 0x02 carry command wrapper (31 bytes), data and status
                 wrapper (13 bytes); class requests 0x21/0xFF reset and 0xA1/0xFE GET MAX
                 LUN (0). 1: UAS (protocol 0x62), command OUT 0x04 (pipe 1), status IN
                 0x83 (pipe 2), data-in 0x81 (pipe 3), data-out 0x02 (pipe 4), each with
                 its pipe usage descriptor; at speed=3 the endpoints have companions and
                 the status and data pipes 16 streams: a command IU with tag T has its
                 data and its sense (or response) IU on stream T of those pipes. SCSI:
                 INQUIRY, TEST UNIT READY, READ CAPACITY(10), READ(10), WRITE(10), REQUEST
                 SENSE; others end with CHECK CONDITION, sense 05/20. A read of status or
                 data before the command gets there waits for it.
      streams    always SuperSpeed; bulk OUT 0x01 and bulk IN 0x81, each with 16 streams
                 (companion bMaxStreams 4): what goes out on stream s comes back in on stream
                 s of the IN endpoint, streams apart from each other; without open streams a
                 loopback as above
      serial     a CDC ACM modem (device class 2): communication interface 0 (class 2/2/1, its
                 functional descriptors, interrupt IN 0x83 for notifications, which never
                 come: an IN there waits) and data interface 1 (class 0x0A, bulk OUT 0x02,
                 bulk IN 0x81) that echoes on IN what comes OUT, as loopback does. Its class
                 requests to interface 0: SET_LINE_CODING (7 bytes, kept), GET_LINE_CODING
                 (what was set, 9600 8N1 at first), SET_CONTROL_LINE_STATE (kept), SEND_BREAK
  Results: 0 or more success (bulk: bytes moved), -2 cancelled, -16 busy, -32 stall, -108 no
  such endpoint, or a device this session does not use. Isochronous requests get -108, and
  stream requests on a device without stream endpoints -108 (transfers) and -32 (enable,
  disable). Every answer returns header bytes 5 to 28 of its request unchanged.

Bulk streams (driver channel; offsets from the start of the message, little-endian):
  70 STREAMS_ENABLE        33 endpoint (u32), 37 stream count n (u32), 41 n stream ids (u32
                           each, 1 to n); opens the streams of one bulk endpoint
  71 STREAMS_ENABLE_ACK    33 result (i32): 0; -32 no streams there, too many or a broken
                           request; -16 streams open already
  72 STREAMS_DISABLE       33 endpoint (u32): every stream of the endpoint ends (its waiting
                           INs with -2)
  73 STREAMS_DISABLE_ACK   33 result (i32): 0; -32 no streams there
  74 BULK_STREAM_TRANSFER  33 endpoint (u32), 37 flags (0x02: short not ok), 38 kind (u32, 3),
                           42 length (u32), 46 stream id (u32), OUT data from 50
     answered by 19 BULK_INTERRUPT_TRANSFER_ACK: 33 result (i32: bytes moved, -108 stream not
                           open), IN data from 37

Script (one step per line, "#" starts a comment, quote values with blanks: name="Hub A"):
  send TYPE [key=value ...]   send a message. TYPE is a number or a name with or without
                           MSG_ (LOGIN_ACK, device_event, 16). Every type takes addr=N,
                           hex=HEX (the payload), plen=N (the header's payloadLength only,
                           so it may lie), frame=auto|stored|lz4. Per type:
                             LOGIN_ACK version name serial major minor revision
                               remote-admin hostname interface uasp length
                             DEVICE_EVENT addr state vid pid vendor product nickname serial
                               bound=self|none|other length
                             DEVICE_BIND addr result   DEVICE_UNBIND addr result
                             PORT_POWER_ACK result     GET_TIME_IN_USE_ACK addr time
                             SERVER_NOTICE, LIST_REVERSE_CLIENTS_ACK, LIST_IGNORED_DEVICES_ACK,
                               SERVER_MESSAGE text     SERVER_CONFIG_CHANGED name text length
                             SERVER_ADMIN_SCRIPT       without hex: the --admin-bundle, unasked
                             any other type: length (a zero payload of that size)
  raw HEX                  write these bytes as they are
  expect TYPE [within=MS] [addr=N]  wait for the next message of that type (default 5000 ms);
                           the step fails if none comes
  expect-close [within=MS] wait for the client to end the session
  silent [MS]              send nothing at all (no answers, no server pings) for MS, or for
                           the rest of the session
  auto on|off              switch the default answers on or off
  sleep MS                 wait
  close                    end the session in order
  unplug ADDR              the device is pulled out at the server: whoever used it lets go of
                           it without an unbind (its waiting transfers stay unanswered), and
                           it is announced gone (state 0) to every session;
                           "send DEVICE_EVENT addr=ADDR" announces it present again
  fault PRESET [ARGS]      break the stream on purpose:
      oversize-c [N]       frame header with compressedSize N (default 52428801)
      oversize-u [N]       frame header with uncompressedSize N (default 52428801)
      short-stored [N]     stored frame of N < 33 bytes (default 20)
      plen-past [N]        stored 33-byte ping answer claiming payloadLength N (default 100)
      plen-wrap            the same with payloadLength 0xFFFFFFE0 (33 + it wraps to 17)
      bad-lz4              LZ4 frame (16, 200) with the block F0 FF*15 (does not decode)
      empty-lz4            LZ4 frame (1, 200) with the block 00 (decodes to nothing)
      trailing [K]         ping answer with K extra bytes in its stored frame (default 16)
      split [N] [MS]       from now on write N bytes at a time (default 1), MS apart
      slow-read [N] [MS]   from now on read N bytes at a time (default 1), MS apart, so
                           that the client's writes leave as over a slow link
      reset                drop the connection with a reset
      fin                  end the sending direction, keep reading
      stop-reading         stop reading, so that the client's writes back up
  Steps run in order beside the default answers. Settings steps at the head of the script
  (auto, silent without a time, fault split) hold from the session's first byte.
  A step that fails ends its session and makes the exit status 1.

Example:
  testhub --listen 127.0.0.1:0 --device addr=7,product=Widget --sessions 1 --script s.txt
  with s.txt:
    expect LOGIN
    expect CLIENT_READY within=3000
    send DEVICE_EVENT addr=7 state=1 frame=lz4
    fault oversize-u
    expect-close within=15000
)";

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:8080" gives host "::1" and port
// 8080. The host is only split off, not checked for being an address. The outputs may be partly
// written when the result is false, so callers use them only on success.
bool parseHostPort(const std::string& text, std::string& host, uint16_t& port)
{
    const size_t colon = text.rfind(':');
    // A colon in front means an empty host. Refusing it matters later, because an empty listenHost
    // is how the rest of the program knows that no listener was asked for.
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    // Brackets only separate an IPv6 address from its port and are taken off; the host goes on
    // without them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    const std::string portText = text.substr(colon + 1);
    unsigned long value = std::strtoul(portText.c_str(), &end, 10);
    // The end pointer has to reach the terminator, so "80x" fails. An empty port is tested
    // separately, since strtoul leaves the end at the terminator there too and returns 0. Port 0
    // passes, as it asks for any free port when listening. A number too big for unsigned long
    // comes back as the largest value and fails the range test.
    if (portText.empty() || *end != '\0' || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Reads a whole number from 0 to high. On failure `out` may already hold a useless value, so the
// result has to be checked first.
bool parseUnsigned(const std::string& text, unsigned long long high, unsigned long long& out)
{
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "0x1234" is hexadecimal, "4660" the same value in
    // decimal, and a leading 0 means octal, so "010" is 8.
    out = std::strtoull(text.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the value around, so a leading one is refused here.
    // Trailing characters fail through the end pointer, and an overflowing number comes back as
    // the largest value, above the limits used in these parsers.
    return !text.empty() && text[0] != '-' && *end == '\0' && out <= high;
}

// Reads a whole file into `out`, or standard input for "-". An empty file is a success with empty
// text; false means that the file could not be opened.
bool readFile(const std::string& path, std::string& out)
{
    // Standard input is read to its end, so only one option of a run can usefully name "-": a
    // second one would find nothing left.
    if (path == "-") {
        std::ostringstream text;
        text << std::cin.rdbuf();
        out = text.str();
        return true;
    }
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

}  // namespace

// The same text that --help prints, as a string for callers that do not go through the command
// line.
std::string testHubHelpText()
{
    return kHelp;
}

// Parses one --device value, such as "addr=7,kind=storage,speed=3". Fields left out keep the
// defaults of DeviceSpec, and a key given twice keeps its last value. On failure `error` names the
// field at fault and nothing is returned, so a half-filled device never reaches the hub.
std::optional<DeviceSpec> parseDeviceSpec(const std::string& text, std::string& error)
{
    DeviceSpec deviceSpec;
    std::istringstream in(text);
    std::string item;
    // Splitting at each comma means that no value can contain one. Empty text yields no items and
    // so a device with all defaults; an empty item between two commas has no equals sign and is
    // refused below.
    while (std::getline(in, item, ',')) {
        const size_t equals = item.find('=');
        if (equals == std::string::npos) {
            error = "device field needs key=value: " + item;
            return std::nullopt;
        }
        // Only the first equals sign separates, so "product=A=B" gives the value "A=B".
        const std::string key = item.substr(0, equals);
        const std::string value = item.substr(equals + 1);
        unsigned long long number = 0;
        // Parses the current value into `number` and words the error on failure; the caller only
        // has to return. The limit passed in has to fit the field the number is cast to
        // afterwards.
        auto numeric = [&](unsigned long long high) {
            if (parseUnsigned(value, high, number))
                return true;
            error = "bad value for device " + key + ": " + value;
            return false;
        };
        if (key == "addr") {
            // Address 0 is refused even though it parses. The message set here replaces the one
            // from numeric, so a malformed, an oversized and a zero address all read the same.
            if (!numeric(0xFFFFFFFF) || number == 0) {
                error = "device addr must be 1 or more";
                return std::nullopt;
            }
            deviceSpec.address = static_cast<uint32_t>(number);
        } else if (key == "kind") {
            std::optional<DeviceKind> kind = parseDeviceKind(value);
            if (!kind) {
                error = "unknown device kind: " + value;
                return std::nullopt;
            }
            deviceSpec.kind = *kind;
        } else if (key == "vid" || key == "pid" || key == "bcd") {
            // All three are 16-bit values, so they share one check. The conditional expression
            // below picks the field itself, not a copy, and the assignment writes to it: for
            // "pid=0x5678" it is productId that gets 0x5678.
            if (!numeric(0xFFFF))
                return std::nullopt;
            (key == "vid" ? deviceSpec.vendorId : key == "pid" ? deviceSpec.productId : deviceSpec.bcdDevice) =
                static_cast<uint16_t>(number);
        } else if (key == "speed") {
            // 0 to 3 stand for low, full, high and super speed.
            if (!numeric(3))
                return std::nullopt;
            deviceSpec.speed = static_cast<uint8_t>(number);
        } else if (key == "vendor") {
            deviceSpec.vendor = value;
        } else if (key == "product") {
            deviceSpec.product = value;
        } else if (key == "serial") {
            deviceSpec.serial = value;
        } else if (key == "nickname") {
            deviceSpec.nickname = value;
        } else if (key == "password") {
            deviceSpec.password = value;
        } else if (key == "user") {
            deviceSpec.passwordUser = value;
        } else {
            // Unknown keys are errors rather than ignored, so a misspelt field cannot quietly
            // leave a device at its defaults.
            error = "unknown device field: " + key;
            return std::nullopt;
        }
    }
    return deviceSpec;
}

// Walks the arguments once from left to right. Each branch stores its setting and leaves `ok`
// false with `error` filled when it cannot; the single check at the end of the loop body then
// gives up. Rules that involve several options are applied after the loop, so the order of the
// options does not matter to them. A repeated option overwrites its earlier value, except for
// --connect, --device and --admin-reply, which add to a list.
std::optional<TestHubCommandLine> parseTestHubCommandLine(const std::vector<std::string>& args, std::string& error)
{
    TestHubCommandLine out;
    HubOptions& o = out.options;
    // Collected apart from the options and handed over at the end, because the TLS options can
    // come in any order and count only when a certificate is named.
    TlsSettings tls;
    bool useTls = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as this option's value and moves `i` past it, so the loop does
        // not see it as an option. The next argument is taken whatever it looks like: "--name
        // --uasp" names the server "--uasp". `arg` still refers to the option itself, which is why
        // later messages can quote it.
        auto value = [&](std::string& target) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            target = args[++i];
            return true;
        };
        // Works for a target of any integer type. Each caller passes the highest value it accepts,
        // which also has to fit that type, because the cast after the check would cut off a larger
        // one without notice.
        auto number = [&](unsigned long long high, auto& target) {
            std::string text;
            unsigned long long parsed = 0;
            if (!value(text))
                return false;
            if (!parseUnsigned(text, high, parsed)) {
                error = "bad number for " + arg + ": " + text;
                return false;
            }
            // `target` is a reference, so the reference is stripped from its type to get the plain
            // type to cast to.
            target = static_cast<std::remove_reference_t<decltype(target)>>(parsed);
            return true;
        };
        std::string text;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after --help, so a bad option later on the line still ends with an
            // error instead of the help text.
            out.help = true;
        } else if (arg == "--listen" || arg == "--connect") {
            std::string host;
            uint16_t port = 0;
            ok = value(text);
            // Tested only when a value was there, so that the message about a missing value is not
            // replaced by this one.
            if (ok && !parseHostPort(text, host, port)) {
                error = arg + " needs HOST:PORT, got " + text;
                ok = false;
            }
            // One listener at most: a second --listen replaces the first, while each --connect
            // adds a session to open.
            if (ok && arg == "--listen") {
                out.listenHost = host;
                out.listenPort = port;
            } else if (ok) {
                out.connectTargets.emplace_back(host, port);
            }
        } else if (arg == "--tls-cert") {
            ok = value(tls.certFile);
            // Only the certificate switches TLS on. The key, password and CA options fill the same
            // settings, but without --tls-cert they are not passed on.
            useTls = true;
        } else if (arg == "--tls-key") {
            ok = value(tls.keyFile);
        } else if (arg == "--tls-key-password-file") {
            ok = value(text);
            std::string password;
            if (ok && !readFile(text, password)) {
                error = "cannot read " + text;
                ok = false;
            }
            // Keeps the first line only. Without a line end find_first_of returns npos and the
            // whole text is taken; "abc\r\n" gives "abc", so files with either kind of line ending
            // work.
            tls.keyPassword = password.substr(0, password.find_first_of("\r\n"));
        } else if (arg == "--tls-client-ca") {
            ok = value(tls.clientCAFile);
        } else if (arg == "--tls-require-client-cert") {
            tls.requireClientCert = true;
        } else if (arg == "--deadline") {
            // The limit is 86400000 ms, one day.
            ok = number(24ull * 3600 * 1000, o.deadlineMs);
        } else if (arg == "--sessions") {
            ok = number(1000000, o.maxSessions);
        } else if (arg == "--script") {
            ok = value(out.scriptFile);
        } else if (arg == "--log") {
            ok = value(out.logFile);
        } else if (arg == "--name") {
            ok = value(o.settings.name);
        } else if (arg == "--serial") {
            ok = value(o.settings.serial);
        } else if (arg == "--version") {
            unsigned major = 0, minor = 0, revision = 0;
            ok = value(text);
            // sscanf returns the number of fields it filled, so "5.1" gives 2 and is refused. Each
            // part has to fit in one byte, so that the casts below keep its value: 5.256.0 is an
            // error and does not become 5.0.0.
            if (ok && (std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &revision) != 3 || major > 255 ||
                       minor > 255 || revision > 255)) {
                error = "--version needs MAJOR.MINOR.REVISION, got " + text;
                ok = false;
            }
            // Also reached after a failure, but the values stored then are discarded with `out` by
            // the check that ends the loop body.
            o.settings.major = static_cast<uint8_t>(major);
            o.settings.minor = static_cast<uint8_t>(minor);
            o.settings.revision = static_cast<uint8_t>(revision);
        } else if (arg == "--protocol") {
            ok = number(255, o.settings.protocolVersion);
        } else if (arg == "--login-length") {
            ok = number(100000, o.settings.loginAckLength);
        } else if (arg == "--hostname") {
            ok = value(o.settings.hostname);
        } else if (arg == "--interface") {
            ok = value(o.settings.interfaceName);
        } else if (arg == "--remote-admin") {
            o.settings.remoteAdmin = true;
        } else if (arg == "--admin-bundle") {
            ok = value(text);
            // The bundle is read while parsing, so an unreadable file stops the program before
            // anything listens. "-" reads it from standard input.
            if (ok && !readFile(text, o.administration.bundle)) {
                error = "cannot read the administration bundle " + text;
                ok = false;
            }
            // A bundle is of no use unless clients see remote administration announced, so this
            // option turns it on by itself.
            o.settings.remoteAdmin = true;
        } else if (arg == "--admin-password") {
            ok = value(o.administration.password);
        } else if (arg == "--admin-reply") {
            ok = value(text);
            // Parsed only when there was a value, which keeps the missing-value error apart from
            // the one about the form of the rule.
            std::optional<ServerAdministration::ReplyRule> rule =
                ok ? ServerAdministration::parseReplyRule(text) : std::nullopt;
            if (ok && !rule) {
                error = "--admin-reply needs COMMAND=FUNCTION,TEXT1,TEXT3, got " + text;
                ok = false;
            }
            if (rule) o.administration.replies.push_back(*rule);
        } else if (arg == "--uasp") {
            o.settings.uasp = true;
        } else if (arg == "--instance-prefix") {
            ok = value(o.settings.instancePrefix);
        } else if (arg == "--no-auto") {
            o.autoAnswer = false;
        } else if (arg == "--no-ping-answers") {
            o.answerPings = false;
        } else if (arg == "--ping-delay") {
            ok = number(3600000, o.pingAckDelayMs);
        } else if (arg == "--server-ping") {
            ok = number(3600000, o.serverPingMs);
        } else if (arg == "--frame") {
            ok = value(text);
            // Runs with empty text too when the value was missing; `ok` is false then and the
            // message from value stands.
            std::optional<FrameMode> mode = parseFrameMode(text);
            if (ok && !mode) {
                error = "--frame needs auto, stored or lz4";
                ok = false;
            }
            // The fallback only gives the assignment something to store on the way to the error
            // return; a valid run has a mode here.
            o.frameMode = mode.value_or(FrameMode::Auto);
        } else if (arg == "--compression-limit") {
            ok = number(0xFFFFFFFF, o.compressionLimit);
        } else if (arg == "--device") {
            ok = value(text);
            // parseDeviceSpec words its own error, naming the field, so the branch only passes the
            // failure on.
            std::optional<DeviceSpec> deviceSpec = ok ? parseDeviceSpec(text, error) : std::nullopt;
            if (ok && !deviceSpec)
                ok = false;
            if (deviceSpec)
                o.devices.push_back(*deviceSpec);
        } else {
            error = "unknown option: " + arg;
            ok = false;
        }
        // The one exit for every option error; `error` has been set by the branch or by one of its
        // helpers.
        if (!ok)
            return std::nullopt;
    }
    if (useTls)
        o.tls = tls;
    // Without a listener the run is its outgoing sessions: it ends when they have.
    if (out.listenHost.empty() && o.maxSessions == 0)
        o.maxSessions = static_cast<int>(out.connectTargets.size());
    // Checked after the loop, since either option may come last. --help is exempt, so that it
    // works on its own.
    if (!out.help && out.listenHost.empty() && out.connectTargets.empty()) {
        error = "give --listen or --connect (see --help)";
        return std::nullopt;
    }
    return out;
}

// The whole program behind main. Returns 0 for help, 2 when the arguments, the script, the log or
// a connection cannot be set up, and otherwise what the server's run returns.
int runTestHub(int argc, char** argv)
{
    // A write to a connection the client has closed would otherwise end the process by this
    // signal; ignored, the write fails with an error that the session can handle.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    std::optional<TestHubCommandLine> line = parseTestHubCommandLine({argv + 1, argv + argc}, error);
    if (!line) {
        std::fprintf(stderr, "testhub: %s\n", error.c_str());
        return 2;
    }
    if (line->help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // The script is read and parsed before the log is opened, so a mistake in it leaves an
    // existing log file as it was.
    if (!line->scriptFile.empty()) {
        std::string text;
        if (!readFile(line->scriptFile, text)) {
            std::fprintf(stderr, "testhub: cannot read script %s\n", line->scriptFile.c_str());
            return 2;
        }
        // Parsed once here and handed over in the options, so a syntax error shows at the start
        // and not in the middle of a session.
        std::optional<HubScript> script = HubScript::parse(text, error);
        if (!script) {
            std::fprintf(stderr, "testhub: %s\n", error.c_str());
            return 2;
        }
        line->options.script = *script;
    }
    FILE* logFile = stdout;
    if (!line->logFile.empty()) {
        // Mode "w" empties an existing file, so each run starts a new log.
        logFile = std::fopen(line->logFile.c_str(), "w");
        if (!logFile) {
            std::fprintf(stderr, "testhub: cannot write %s\n", line->logFile.c_str());
            return 2;
        }
    }
    line->options.logFile = logFile;
    // Separate from the log setting: a caller that starts the program with port 0 learns the
    // chosen port from this line.
    line->options.printPortLine = true;
    int status;
    {
        // The block ends the server before the log is closed, because the server was given that
        // FILE pointer and must not outlive it.
        HubServer server(line->options);
        if (!line->listenHost.empty()) {
            // Listening comes before connecting, so clients can already reach the hub while the
            // outgoing sessions are being opened.
            if (!server.listen(line->listenHost, line->listenPort, error)) {
                std::fprintf(stderr, "testhub: %s\n", error.c_str());
                return 2;
            }
        }
        // A single target that cannot be reached ends the program, even when others are connected
        // already.
        for (const auto& [host, port] : line->connectTargets) {
            if (!server.connectTo(host, port, error)) {
                std::fprintf(stderr, "testhub: %s\n", error.c_str());
                return 2;
            }
        }
        status = server.run();
    }
    // Standard output is left open, as it was not opened here.
    if (logFile != stdout)
        std::fclose(logFile);
    return status;
}

}  // namespace testhub
