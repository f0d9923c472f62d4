/*
 * Checks the small value types and helpers that the kernel layer's other code builds on: GUID
 * text, status severity, the fields packed into I/O control codes, and string conversion. The
 * tests share no state and need no device or driver, so they can run in any order. Expected values
 * are written out as literals where the text or bytes themselves matter.
 */
#include <gtest/gtest.h>

#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/KString.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/NtStatus.h"
#include "platform/kernel/UsbdStatus.h"

using namespace kernel;

TEST(GuidText, RoundTripsInLowerCaseAndRejectsMalformedText)
{
    EXPECT_EQ(kGuidDevInterfaceTwHub.toString(), u"{7d2a91c4-5e08-4b3f-a6d1-c39e84f27b15}");
    EXPECT_EQ(kGuidDeviceClassUsb.toString(), u"{36fc9e60-c465-11cf-8056-444553540000}");
    Guid parsed;
    ASSERT_TRUE(parseGuid(u"{A5DCBF10-6530-11D2-901F-00C04FB951ED}", &parsed));
    EXPECT_EQ(parsed, kGuidDevInterfaceUsbDevice);
    for (const char16_t* bad : {u"", u"a5dcbf10-6530-11d2-901f-00c04fb951ed", u"{a5dcbf10-6530-11d2-901f-00c04fb951e}",
                                u"{a5dcbf10_6530-11d2-901f-00c04fb951ed}", u"{g5dcbf10-6530-11d2-901f-00c04fb951ed}"}) {
        // Starts from a real GUID, so a parser that wrote some fields before it found the error
        // would show. The bad texts are empty, without braces, one digit short, with an underscore
        // for a dash, and with a digit that is not hexadecimal.
        Guid untouched = kGuidBusTypeUsb;
        EXPECT_FALSE(parseGuid(bad, &untouched)) << toUtf8(bad);
        EXPECT_EQ(untouched, kGuidBusTypeUsb);
    }
}

TEST(StatusValues, SeverityDecidesSuccessAndError)
{
    struct Case {
        NtStatus status;
        bool success;
        bool error;
    };
    // Success and error are not opposites: a timeout counts as success, and the warning for no
    // more entries is neither, so a caller cannot replace one test with the negation of the other.
    for (const Case& c : {Case{kStatusSuccess, true, false}, Case{kStatusTimeout, true, false},
                          Case{kStatusNoMoreEntries, false, false}, Case{kStatusBufferTooSmall, false, true},
                          Case{kStatusCancelled, false, true}}) {
        EXPECT_EQ(ntSuccess(c.status), c.success) << std::hex << c.status;
        EXPECT_EQ(ntError(c.status), c.error) << std::hex << c.status;
    }
    EXPECT_TRUE(usbdSuccess(kUsbdStatusSuccess));
    EXPECT_FALSE(usbdSuccess(kUsbdStatusCanceled));
    EXPECT_FALSE(usbdSuccess(kUsbdStatusInternalHcError));
}

TEST(IoControlCodes, DecomposeIntoTheirFields)
{
    EXPECT_EQ(deviceTypeOf(kIoctlHubReceive), kFileDeviceBusExtender);
    EXPECT_EQ(functionOf(kIoctlHubReceive), 1u);
    EXPECT_EQ(transferMethodOf(kIoctlHubReceive), TransferMethod::OutDirect);
    EXPECT_EQ(transferMethodOf(kIoctlInternalUsbSubmitUrb), TransferMethod::Neither);
    EXPECT_EQ(deviceTypeOf(kIoctlUsbGetNodeConnectionInformationEx), kFileDeviceUsb);
    EXPECT_EQ(transferMethodOf(kIoctlGetHcdDriverKeyName), TransferMethod::Buffered);
}

TEST(KernelStrings, ConvertAndCompare)
{
    EXPECT_EQ(toKString("USB\\TWHUB"), u"USB\\TWHUB");
    EXPECT_EQ(toKString("\xE9"), u"\u00E9");  // bytes widen without sign extension
    // The literal is split before the "e" because a hex escape takes as many hex digits as follow,
    // and would swallow it. The last character is a surrogate pair in UTF-16 and must become one
    // four-byte sequence.
    EXPECT_EQ(toUtf8(u"Gr\u00FC\u00DFe \U0001F50C"), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x94\x8C");
    EXPECT_TRUE(equalsIgnoringCase(u"ABC.5.ns", u"abc.5.NS"));
    EXPECT_FALSE(equalsIgnoringCase(u"abc", u"abcd"));
    EXPECT_FALSE(equalsIgnoringCase(u"\u00C9", u"\u00E9"));  // only ASCII letters fold
}
