// The console roles of the built qocl32 (one-shot commands and the service) run without the
// graphical toolkit: they neither map it nor need the module that carries it. Nor do they map
// the TLS library before their first TLS connection.

#include "support/ProcessRunner.h"
#include "support/TestHubProcess.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The libraries of the toolkit and of the framework's windowed part.
bool mentionsToolkit(const std::string& text)
{
    return text.find("libgtk") != std::string::npos || text.find("libgdk") != std::string::npos ||
           text.find("libwx_gtk") != std::string::npos || text.find("qocl32gui") != std::string::npos;
}

TEST(ConsoleRoles, TheServiceAndAOneShotCommandMapNoToolkit)
{
    const std::string log = qotest::newScratchDir("service") + "/q.log";
    qotest::BackgroundProcess service(qotest::binPath("qocl32"), {"-n", "-e", "-l", log});
    auto isService = [] { return qotest::runProcess(qotest::binPath("qocl32"), {"-t", "IS SERVICE"}); };
    ASSERT_TRUE(qotest::waitUntil([&] { return isService().out == "TRUE\n"; }, 30s)) << service.err();

    const std::string maps = qotest::readFile("/proc/" + std::to_string(service.pid()) + "/maps");
    ASSERT_NE(maps.find("libqo_client"), std::string::npos) << maps;
    EXPECT_FALSE(mentionsToolkit(maps)) << maps;
    EXPECT_EQ(maps.find("libmbed"), std::string::npos) << maps;

    // The dynamic loader names every library it loads for a one-shot command.
    qotest::ProcessOptions traced;
    traced.env["LD_DEBUG"] = "libs";
    qotest::ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), {"-t", "IS SERVICE"}, traced);
    EXPECT_EQ(r.out, "TRUE\n");
    ASSERT_NE(r.err.find("libwx_baseu"), std::string::npos) << r.err;
    EXPECT_FALSE(mentionsToolkit(r.err)) << r.err;
    EXPECT_EQ(r.err.find("libmbed"), std::string::npos) << r.err;
}

// The client library binds its own references to itself, so an object defined both there and
// in the program would be two objects, each side seeing its own. Only the program's copies of
// vtables and type information may be doubled (they are never written), and objects the loader
// keeps unique ("u", such as inline constants) stay one; anything else the program defines and
// exports must not also be the library's.
TEST(ConsoleRoles, TheProgramDefinesNoObjectOfTheClientLibrary)
{
    auto definedObjects = [](const std::string& file) {
        qotest::ProcessResult r = qotest::runProcess("/usr/bin/nm", {"-D", "--defined-only", "--format=posix", file});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::set<std::string> objects;
        std::istringstream lines(r.out);
        for (std::string name, type, rest; lines >> name >> type && std::getline(lines, rest);) {
            const bool object = type.find_first_of("BDRVGS") != std::string::npos;
            const bool vtableOrTypeInfo = name.rfind("_ZTV", 0) == 0 || name.rfind("_ZTI", 0) == 0 || name.rfind("_ZTS", 0) == 0;
            if (object && !vtableOrTypeInfo) objects.insert(name);
        }
        return objects;
    };
    const std::set<std::string> program = definedObjects(qotest::binPath("qocl32"));
    const std::set<std::string> library = definedObjects(qotest::binPath("libqo_client.so"));
    ASSERT_FALSE(library.empty());
    std::vector<std::string> both;
    std::set_intersection(program.begin(), program.end(), library.begin(), library.end(), std::back_inserter(both));
    EXPECT_TRUE(both.empty()) << "defined in both: " << both.front();
}

// The service opens the TLS library when it first needs it: a hub on a TLS port is reached
// and logged in to, and only then is the library mapped.
TEST(ConsoleRoles, TheServiceOpensTheTlsLibraryForItsFirstTlsHub)
{
    const std::string pki = qotest::newScratchDir("pki");
    const char* source = std::getenv("QO_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/tests/connection/make-test-pki.sh";
    ASSERT_EQ(std::system(("sh '" + script + "' '" + pki + "'").c_str()), 0);
    qotest::TestHubProcess hub({"--name", "TlsHub", "--hostname", "tlshub", "--tls-cert", pki + "/server.pem",
                                "--device", "addr=5,kind=loopback"});
    ASSERT_GT(hub.port(), 0);
    const std::string dir = qotest::newScratchDir("tls-service");
    const std::string port = std::to_string(hub.port());
    qotest::writeFile(dir + "/qocl.ini", "[General]\nSSLPort=" + port + "\nSSLCAFile=" + pki +
                                             "/ca.crt\n[Settings]\nManualHubs=127.0.0.1:" + port + "\n");
    qotest::BackgroundProcess service(qotest::binPath("qocl32"),
                                      {"-n", "-e", "-l", dir + "/q.log", "-c", dir + "/qocl.ini"});
    auto list = [] { return qotest::runProcess(qotest::binPath("qocl32"), {"-t", "LIST"}).out; };
    ASSERT_TRUE(qotest::waitUntil([&] { return list().find("TlsHub (tlshub:") != std::string::npos; }, 30s))
        << list() << qotest::readFile(dir + "/q.log") << service.err();

    const std::string maps = qotest::readFile("/proc/" + std::to_string(service.pid()) + "/maps");
    EXPECT_NE(maps.find("libmbedtls"), std::string::npos) << maps;
    EXPECT_FALSE(mentionsToolkit(maps)) << maps;
}

TEST(ConsoleRoles, AProgramWithoutItsGraphicalModuleServesTheConsoleAndSaysWhyTheWindowsCannotStart)
{
    // The program and its console library alone, in a folder of their own.
    const std::filesystem::path folder = qotest::newScratchDir("bare");
    for (const char* file : {"qocl32", "libqo_client.so"})
        std::filesystem::copy_file(qotest::binPath(file), folder / file);
    const std::string program = (folder / "qocl32").string();

    qotest::ProcessOptions console;
    console.env["DISPLAY"] = std::nullopt;
    qotest::ProcessResult help = qotest::runProcess(program, {"-h"}, console);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE((help.out + help.err).find("Usage: qocl32"), std::string::npos) << help.err;
    qotest::ProcessResult command = qotest::runProcess(program, {"-t", "IS SERVICE"}, console);
    EXPECT_EQ(command.exitCode, 2);
    EXPECT_NE(command.out.find("An existing client is not running"), std::string::npos) << command.out;

    // The graphical client on a display: a clear error and a failing exit, no crash.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the suite runs on a display";
    qotest::ProcessResult windows = qotest::runProcess(program, {"-e"});
    EXPECT_EQ(windows.exitCode, 1);
    EXPECT_NE(windows.err.find("Velantra: the graphical client cannot be loaded ("), std::string::npos)
        << windows.err;
}

}  // namespace
