// The front end's polling of the service's client state: which events successive documents
// produce, without processes.

#include "control/ServiceStatePoller.h"
#include "core/ThreadEventIds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string connection(int id, int state, const std::string& extra = "")
{
    return "<connection connectionId=\"" + std::to_string(id) + "\" state=\"" + std::to_string(state) + "\"" + extra +
           "/>\n";
}

std::string device(int connectionId, int address, int state, const std::string& extra = "")
{
    return "<device connectionId=\"" + std::to_string(connectionId) + "\" address=\"" + std::to_string(address) +
           "\" state=\"" + std::to_string(state) + "\"" + extra + "/>\n";
}

// The service prints each element on a line of its own.
std::string server(const std::string& children) { return "<server>\n" + children + "</server>\n"; }

// Indented the way the service prints, so that the comparison cannot depend on layout.
std::string document(const std::string& servers) { return "<clientState>\n  " + servers + "\n</clientState>\n"; }

// Each posting as a short text: "C3:1" connection 3 state 1, "D3-5:2" device, "P3-5:COM4" port.
std::vector<std::string> describe(const std::vector<StatePosting>& postings)
{
    std::vector<std::string> out;
    for (const StatePosting& p : postings) {
        if (p.eventId == EVT_CONNECTION_STATE)
            out.push_back("C" + std::to_string(p.connection.connectionId) + ":" + std::to_string(p.connection.state));
        else if (p.eventId == EVT_DEVICE_STATE)
            out.push_back("D" + std::to_string(p.device.connectionId) + "-" + std::to_string(p.device.address) + ":" +
                          std::to_string(p.device.state));
        else
            out.push_back("P" + std::to_string(p.comPort.connectionId) + "-" + std::to_string(p.comPort.address) +
                          ":" + std::string(p.comPort.string.utf8_str()));
    }
    return out;
}

struct Pass {
    std::string reply;
    bool parses;
    std::vector<std::string> posted;
};

struct Sequence {
    const char* name;
    std::vector<Pass> passes;
};

TEST(StatePolling, SuccessiveDocumentsPostWhatIsNewChangedOrGone)
{
    const std::string one = server(connection(3, 4) + device(3, 5, 1));
    const std::vector<Sequence> sequences = {
        {"the first pass posts everything, a port after its device",
         {{document(server(connection(3, 1) + device(3, 5, 1, " comPortName=\"COM4\"") + device(3, 6, 1))),
           true,
           {"C3:1", "D3-5:1", "P3-5:COM4", "D3-6:1"}}}},
        {"an unchanged document posts nothing, a changed connection only itself",
         {{document(one), true, {"C3:4", "D3-5:1"}},
          {document(one), true, {}},
          {document(server(connection(3, 1) + device(3, 5, 1))), true, {"C3:1"}}}},
        {"a changed attribute posts the device again, the port only with it",
         {{document(server(connection(3, 1) + device(3, 5, 1, " comPortName=\"COM4\""))), true,
           {"C3:1", "D3-5:1", "P3-5:COM4"}},
          {document(server(connection(3, 1) + device(3, 5, 1, " comPortName=\"COM4\" autoUse=\"x\""))), true,
           {"D3-5:1", "P3-5:COM4"}},
          {document(server(connection(3, 1) + device(3, 5, 1, " comPortName=\"COM4\" autoUse=\"x\""))), true, {}}}},
        {"a device that goes is posted once with state 0",
         {{document(server(connection(3, 1) + device(3, 5, 3) + device(3, 6, 1))), true, {"C3:1", "D3-5:3", "D3-6:1"}},
          {document(server(connection(3, 1) + device(3, 6, 1))), true, {"D3-5:0"}},
          {document(server(connection(3, 1) + device(3, 6, 1))), true, {}}}},
        {"a whole server that goes: its connection closed, then its devices gone, in order",
         {{document(server(connection(2, 1)) + server(connection(3, 1) + device(3, 6, 1) + device(3, 5, 1))), true,
           {"C2:1", "C3:1", "D3-6:1", "D3-5:1"}},
          {document(server(connection(2, 1))), true, {"C3:8", "D3-6:0", "D3-5:0"}}}},
        {"a root without servers closes everything known; other children are skipped",
         {{document(server(connection(3, 1) + "<other connectionId=\"9\"/>\n" + device(3, 5, 1))), true,
           {"C3:1", "D3-5:1"}},
          {document("<connection connectionId=\"3\" state=\"1\"/>"), true, {"C3:8", "D3-5:0"}}}},
        {"a reply that does not parse drops the state: the next good one is all new",
         {{document(one), true, {"C3:4", "D3-5:1"}},
          {"<clientState><server>", false, {}},
          {document(one), true, {"C3:4", "D3-5:1"}},
          {"not xml at all", false, {}},
          {"", false, {}},
          {document(one), true, {"C3:4", "D3-5:1"}}}},
        {"elements without ids are keyed by empty text",
         {{document(server("<connection state=\"1\"/>\n<device state=\"1\"/>\n")), true, {"C0:1", "D0-0:1"}},
          {document(server("<connection state=\"4\"/>\n<device state=\"3\"/>\n")), true, {"C0:4", "D0-0:3"}}}},
    };
    for (const Sequence& sequence : sequences) {
        ClientStateDiff diff;
        int index = 0;
        for (const Pass& pass : sequence.passes) {
            std::vector<StatePosting> postings;
            EXPECT_EQ(diff.next(pass.reply, postings), pass.parses) << sequence.name << ", pass " << index;
            EXPECT_EQ(describe(postings), pass.posted) << sequence.name << ", pass " << index;
            ++index;
        }
    }
}

TEST(StatePolling, AFailingServiceIsReportedOnceAndPostsNothing)
{
    std::vector<wxString> reports;
    int requests = 0;
    bool answer = false;
    ServiceStatePoller poller(
        [&](const wxString& command, wxString& reply, wxString& error) {
            ++requests;
            EXPECT_EQ(command, "GET CLIENT STATE");
            if (!answer) {
                error = "ERROR: IPC client pipe gone";
                return false;
            }
            reply = "garbage";
            return true;
        },
        [&](const wxString& message) { reports.push_back(message); });
    poller.pollOnce();
    poller.pollOnce();
    answer = true;
    poller.pollOnce();
    EXPECT_EQ(requests, 3);
    ASSERT_EQ(reports.size(), 1u) << "one box, however many passes fail before the exit";
    EXPECT_EQ(reports[0], "Polling service failed (ERROR: IPC client pipe gone)");

    ServiceStatePoller parsing([](const wxString&, wxString& reply, wxString&) { reply = "garbage"; return true; },
                               [&](const wxString& message) { reports.push_back(message); });
    parsing.pollOnce();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "Parsing polling xml failed (garbage)");
}

}  // namespace
