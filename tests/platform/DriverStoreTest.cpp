// The driver store: adding packages (once each), ranking them for a device node, and the
// index that outlives the store object.

#include "platform/win32/DriverStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/win32/WinError.h"
#include "support/TestMachine.h"

namespace {

using platform::DriverStore;

// A package folder with an INF for these ids (hardware/compatible alike) and its binary.
std::string makePackage(const std::string& driverVer, const std::vector<std::string>& ids,
                        const std::string& binary = "code", const std::string& service = "dev")
{
    // Each id brings its own leading comma, so the list can follow the install section's name
    // directly: two ids A and B give "Device=Install, A, B".
    std::string idList;
    for (const std::string& id : ids) idList += ", " + id;
    const std::string folder = qotest::newScratchDir("pkg");
    // The service's name is also the base name of its binary, so a test picks both with one
    // argument. The INF is called dev.inf every time, and packages differ by their content alone.
    // The catalog it names is not written to the folder, and the store takes the package without
    // it.
    qotest::writeFile(folder + "/dev.inf", "[Version]\nSignature=\"$WINDOWS NT$\"\nProvider=Maker\nCatalogFile=dev.cat\n"
                                           "DriverVer=" + driverVer + "\n[Manufacturer]\nMaker=Models,NTx86\n"
                                           "[Models.NTx86]\nDevice=Install" + idList + "\n[Install.NT]\n"
                                           "[Install.NT.Services]\nAddService=" + service + ",2,Service\n"
                                           "[Service]\nServiceBinary=%12%\\" + service + ".sys\n");
    qotest::writeFile(folder + "/" + service + ".sys", binary);
    return folder + "/dev.inf";
}

// Adds a package that must be accepted and returns its published name. A refusal is reported with
// the store's reason but does not end the test, so the caller then goes on with whatever name came
// back.
std::string add(DriverStore& store, const std::string& inf, bool* existing = nullptr)
{
    std::string name, why;
    bool was = false;
    EXPECT_EQ(store.addPackage(inf, &name, &was, &why), 0u) << why;
    if (existing) *existing = was;
    return name;
}

TEST(DriverStore, AddsAPackageOnceAndKeepsItsFiles)
{
    const std::string folder = qotest::newScratchDir("store");
    DriverStore store(folder);
    const std::string inf = makePackage("01/02/2020,1.0.0.0", {"ROOT\\DEV"});
    bool existing = true;
    EXPECT_EQ(add(store, inf, &existing), "oem0.inf");
    EXPECT_FALSE(existing);
    // The same package again answers with the name it already has and uses up no number: the next
    // new package gets oem1.inf.
    EXPECT_EQ(add(store, inf, &existing), "oem0.inf");
    EXPECT_TRUE(existing);
    // Other code under the same INF is another package.
    EXPECT_EQ(add(store, makePackage("01/02/2020,1.0.0.0", {"ROOT\\DEV"}, "other code"), &existing), "oem1.inf");
    EXPECT_FALSE(existing);

    // The package was published as oem0.inf, so the upper-case name shows that the lookup ignores
    // case.
    const platform::StoredPackage* stored = store.find("OEM0.INF");
    ASSERT_NE(stored, nullptr);
    // Still the first package's code, although a second package with a binary of the same name was
    // added after it.
    EXPECT_EQ(qotest::readFile(DriverStore::binaryPath(*stored, stored->inf.services[0])), "code");
    EXPECT_EQ(stored->originalName, "dev.inf");

    // Another store object on the folder sees the same packages.
    DriverStore again(folder);
    std::vector<std::string> problems;
    again.load(&problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(again.packages().size(), 2u);
    EXPECT_EQ(again.packages()[1]->publishedName, "oem1.inf");
    // The index must carry the digest too, not just the names, and keep the packages in the order
    // they were added.
    EXPECT_EQ(again.packages()[1]->digest, store.packages()[1]->digest);
}

TEST(DriverStore, DeletesAPackageWithItsFolderOnly)
{
    const std::string folder = qotest::newScratchDir("store");
    DriverStore store(folder);
    const std::string kept = add(store, makePackage("01/02/2020,1.0.0.0", {"ROOT\\DEV"}));
    const std::string gone = add(store, makePackage("01/02/2020,1.0.0.0", {"ROOT\\DEV"}, "other code"));
    // Both folders are noted before the removal, because find returns null for the removed package
    // afterwards.
    const std::string goneFolder = store.find(gone)->folder;
    const std::string keptFolder = store.find(kept)->folder;
    // A link inside the package goes as a link, not what it points to.
    const std::string outside = qotest::newScratchDir("outside");
    qotest::writeFile(outside + "/precious", "data");
    ASSERT_EQ(::symlink(outside.c_str(), (goneFolder + "/link").c_str()), 0);

    std::string why;
    EXPECT_EQ(store.removePackage("OEM1.INF", &why), 0u) << why;
    EXPECT_EQ(store.find(gone), nullptr);
    EXPECT_FALSE(qotest::fileExists(goneFolder));
    EXPECT_EQ(qotest::readFile(outside + "/precious"), "data");
    EXPECT_TRUE(qotest::fileExists(keptFolder));
    EXPECT_EQ(store.removePackage(gone, &why), platform::kErrorFileNotFound);

    DriverStore again(folder);
    // The list of problems is optional; null is accepted when the caller does not want it.
    again.load(nullptr);
    ASSERT_EQ(again.packages().size(), 1u);
    EXPECT_EQ(again.packages()[0]->publishedName, kept);
    // The freed name is given again.
    EXPECT_EQ(add(again, makePackage("01/02/2020,1.0.0.0", {"ROOT\\DEV"}, "third")), "oem1.inf");
}

TEST(DriverStore, RefusesABrokenPackageAndAddsNothing)
{
    DriverStore store(qotest::newScratchDir("store"));
    std::string name, why;
    bool existing = false;
    // The service name "gone" makes the INF ask for gone.sys. The helper writes that file, and the
    // next line deletes it again, which leaves an INF that is well formed but names a binary its
    // folder lacks.
    const std::string noBinary = makePackage("01/02/2020,1.0.0.0", {"ROOT\\DEV"}, "x", "gone");
    std::remove((noBinary.substr(0, noBinary.rfind('/')) + "/gone.sys").c_str());
    EXPECT_EQ(store.addPackage(noBinary, &name, &existing, &why), platform::kErrorFileNotFound);
    EXPECT_NE(why.find("gone.sys"), std::string::npos) << why;

    const std::string broken = qotest::newScratchDir("pkg") + "/bad.inf";
    // Month 99 makes the date invalid, so the refusal comes from the INF's content and has another
    // code than a missing file.
    qotest::writeFile(broken, "[Version]\nSignature=\"$WINDOWS NT$\"\nDriverVer=99/99/2020,1.0.0.0\n");
    EXPECT_EQ(store.addPackage(broken, &name, &existing, &why), platform::kErrorInvalidData);
    EXPECT_NE(why.find("DriverVer"), std::string::npos) << why;
    EXPECT_EQ(store.addPackage("/nonexistent/x.inf", &name, &existing, &why), platform::kErrorFileNotFound);
    // None of the three refusals left an entry behind.
    EXPECT_TRUE(store.packages().empty());
}

// The rank is decided by the place of the matching id first, hardware ids before compatible ones;
// the date counts only between equal places, and the version only between equal dates.
TEST(DriverStore, RanksByTheIdsPlaceThenDateThenVersion)
{
    DriverStore store(qotest::newScratchDir("store"));
    const std::string older = add(store, makePackage("01/02/2020,1.0.0.1", {"ROOT\\DEV"}, "a"));
    // The id is in lower case and must match the device's upper-case one all the same.
    const std::string higher = add(store, makePackage("01/02/2020,1.0.0.2", {"root\\dev"}, "b"));
    const std::string later = add(store, makePackage("01/03/2020,0.0.0.0", {"ROOT\\DEV"}, "c"));
    const std::string secondId = add(store, makePackage("01/01/2030,9.0.0.0", {"ROOT\\DEV2"}, "d"));
    const std::string compatible = add(store, makePackage("01/01/2031,9.0.0.0", {"USB\\Class_09"}, "e"));
    // Its name is not kept, because this package has the newest date of all but no id of the
    // device, and so must not appear in the result.
    add(store, makePackage("01/01/2032,9.0.0.0", {"USB\\OTHER"}, "f"));

    std::vector<std::string> order;
    for (const platform::DriverMatch& m : store.compatibleDrivers({"ROOT\\DEV", "ROOT\\DEV2"}, {"USB\\CLASS_09"}))
        order.push_back(m.package->publishedName);
    EXPECT_EQ(order, (std::vector<std::string>{later, higher, older, secondId, compatible}));
    EXPECT_TRUE(store.compatibleDrivers({"ROOT\\NONE"}, {}).empty());
}

TEST(DriverStore, AnIndexLineThatCannotBeReadIsLeftOut)
{
    const std::string folder = qotest::newScratchDir("store");
    {
        // The block ends this store's life before the index is edited by hand, so the store loaded
        // below has nothing but the files to go by.
        DriverStore store(folder);
        add(store, makePackage("01/02/2020,1.0.0.0", {"ROOT\\DEV"}));
    }
    std::string index = qotest::readFile(folder + "/index.conf");
    // The good line stays in front. Of the three added ones, the first names a folder that leads
    // out of the store, the second has no fields at all, and the third names a folder that does
    // not exist.
    qotest::writeFile(folder + "/index.conf",
                      index + "oem7.inf\tx.inf\t../../etc\tdeadbeef\nnot an entry\noem8.inf\ty.inf\tmissing\t00\n");
    DriverStore store(folder);
    std::vector<std::string> problems;
    store.load(&problems);
    ASSERT_EQ(store.packages().size(), 1u);
    EXPECT_EQ(store.packages()[0]->publishedName, "oem0.inf");
    // One problem for each bad line: a bad line is reported and passed over, and does not end the
    // loading.
    EXPECT_EQ(problems.size(), 3u);
}

}  // namespace
