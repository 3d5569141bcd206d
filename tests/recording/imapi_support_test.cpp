// Which recorders are offered and how they are named, on the simulated recorder.
#include "recording/imapi_support.h"

#include "recording/disc_results.h"
#include "recording/dvd_device.h"
#include "recording/imapi_error.h"
#include "sim/simulated_recorder.h"

#include <gtest/gtest.h>

namespace {

struct ProfileCase {
    std::int32_t profile;
    bool supported;
};

class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

// A single drive carries the medium with the parameter profile, so the listing holds one recorder
// exactly when the profile is supported. The static check must agree with that listing.
TEST_P(ProfileTest, RecorderIsListedOnlyForSupportedCurrentProfiles) {
    auto service = std::make_shared<sim::Service>();
    // Keeps this service in effect while the test runs, so GetImapiSupport's enumeration sees only
    // the drive added here.
    sim::ScopedService scoped(service);
    sim::Medium medium;
    medium.profile = GetParam().profile;
    service->AddDrive(L"sim:0", L"WRITER", medium);

    std::vector<std::shared_ptr<CRecordingDevice>> list;
    GetImapiSupport()->EnumerateRecorders(list);
    EXPECT_EQ(list.size(), GetParam().supported ? 1u : 0u);
    EXPECT_EQ(CImapiSupport::IsSupportedProfile(GetParam().profile), GetParam().supported);
}

// Each case is named by its profile in decimal, so a failure shows which profile broke the
// agreement between listing and IsSupportedProfile.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileTest,
    ::testing::Values(ProfileCase{0x09, true}, ProfileCase{0x0A, true}, ProfileCase{0x11, true},
                      ProfileCase{0x12, true}, ProfileCase{0x13, true}, ProfileCase{0x14, true},
                      ProfileCase{0x15, true}, ProfileCase{0x16, true}, ProfileCase{0x1A, true},
                      ProfileCase{0x21, true}, ProfileCase{0x22, true}, ProfileCase{0x2A, true},
                      ProfileCase{0x41, true}, ProfileCase{0x42, true}, ProfileCase{0x43, true},
                      ProfileCase{0x51, true}, ProfileCase{0x52, true},
                      // DVD+R and DVD+R dual layer are left out, as are read-only media and an empty drive.
                      ProfileCase{0x1B, false}, ProfileCase{0x2B, false}, ProfileCase{0x08, false},
                      ProfileCase{0x10, false}, ProfileCase{0x40, false}, ProfileCase{0x50, false},
                      ProfileCase{0xFFFF, false}, ProfileCase{0, false}),
    [](const auto& info) { return "Profile" + std::to_string(info.param.profile); });

class EnumerationTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order. service is declared before scoped, so it
    // already exists when scoped receives it, and scoped goes away before service does.
    EnumerationTest() : service(std::make_shared<sim::Service>()), scoped(service) {}

    std::vector<std::shared_ptr<CRecordingDevice>> list;
    std::shared_ptr<sim::Service> service;
    sim::ScopedService scoped;
};

TEST_F(EnumerationTest, ListsSupportedRecordersInServiceOrderWithTheirNames) {
    // Only sim:a and sim:c end up listed. sim:b holds DVD+R (0x1B), which ProfileTest shows is
    // refused, and sim:d has no medium.
    service->AddDrive(L"sim:a", L"CD WRITER", sim::BlankCdR());
    service->AddDrive(L"sim:b", L"DVD WRITER", sim::BlankDvdPlusR());
    auto& third = service->AddDrive(L"sim:c", L"COMBO", sim::DvdPlusRwWithData());
    // The name takes the first volume path, so the mount folder never shows. The device also keeps
    // the recorder id and not the path, as the cast below checks.
    third.volumePaths = {L"/dev/sr2", L"/media/user/OLD FILES"};
    service->AddDrive(L"sim:d", L"READER", sim::NoMedium());

    GetImapiSupport()->EnumerateRecorders(list);
    ASSERT_EQ(list.size(), 2u);
    // sim:a keeps the simulated default path; its name is that first path followed by the product
    // id in parentheses.
    EXPECT_EQ(list[0]->GetName(), L"/dev/sim0 (CD WRITER)");
    EXPECT_EQ(list[1]->GetName(), L"/dev/sr2 (COMBO)");
    EXPECT_EQ(list[1]->GetType(), OpticalRecorder);
    EXPECT_EQ(dynamic_cast<CDvdDevice&>(*list[1]).GetRecorderId(), L"sim:c");
}

TEST_F(EnumerationTest, AppendsToWhatTheListHolds) {
    service->AddDrive(L"sim:a", L"CD WRITER", sim::BlankCdR());
    // An entry already in the list stays. A second device for the same recorder id is added next
    // to it, not merged, so the size goes from 1 to 2.
    list.push_back(std::make_shared<CDvdDevice>(L"sim:a"));
    GetImapiSupport()->EnumerateRecorders(list);
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(EnumerationTest, RecorderWithoutVolumePathStopsTheEnumeration) {
    service->AddDrive(L"sim:a", L"CD WRITER", sim::BlankCdR());
    // An empty path list leaves nothing to take the name from. That yields DISP_E_BADINDEX as a
    // CImapiError, and sim:c is never reached.
    service->AddDrive(L"sim:b", L"NAMELESS", sim::BlankCdR()).volumePaths.clear();
    service->AddDrive(L"sim:c", L"NEVER SEEN", sim::BlankCdR());

    try {
        GetImapiSupport()->EnumerateRecorders(list);
        FAIL() << "the nameless recorder should have failed";
    } catch (CImapiError& error) {
        EXPECT_EQ(error.GetCode(), disc::DISP_E_BADINDEX);
    }
    // The list is filled as the enumeration goes, so sim:a, added before the failure, remains.
    ASSERT_EQ(list.size(), 1u) << "devices found before the failure stay";
    EXPECT_EQ(list[0]->GetName(), L"/dev/sim0 (CD WRITER)");
}

struct FailureCase {
    const char* operation;
    int call;
    std::size_t listed;
};

class EnumerationFailureTest : public EnumerationTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EnumerationFailureTest, FailingCallRaisesAndKeepsWhatWasFound) {
    service->AddDrive(L"sim:a", L"FIRST", sim::BlankCdR());
    service->AddDrive(L"sim:b", L"SECOND", sim::BlankCdR());
    // Makes the named service operation fail with the timeout code on the call counted by the
    // parameter. Earlier calls of that operation still succeed.
    service->Fail(GetParam().operation, disc::E_IMAPI_RECORDER_COMMAND_TIMEOUT, GetParam().call);

    try {
        GetImapiSupport()->EnumerateRecorders(list);
        FAIL() << "no error raised";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), disc::E_IMAPI_RECORDER_COMMAND_TIMEOUT);
        // The raised error carries the catalog text for the code. value_or supplies "?" so that a
        // missing catalog entry fails the comparison instead of throwing.
        EXPECT_EQ(std::wstring(error.GetDescription()),
                  CImapiError::ImapiDescription(disc::E_IMAPI_RECORDER_COMMAND_TIMEOUT).value_or(L"?"));
    }
    EXPECT_EQ(list.size(), GetParam().listed);
}

// With two drives, failing the first CreateDiscMaster or GetCount lists nothing. The later calls
// in the other cases fail after one recorder is already in the list, so that one stays.
INSTANTIATE_TEST_SUITE_P(Calls, EnumerationFailureTest,
                         ::testing::Values(FailureCase{"CreateDiscMaster", 1, 0},
                                           FailureCase{"GetCount", 1, 0}, FailureCase{"GetItem", 2, 1},
                                           FailureCase{"InitializeDiscRecorder", 3, 1},
                                           FailureCase{"GetCurrentProfiles", 2, 1},
                                           FailureCase{"GetProductId", 2, 1}),
                         [](const auto& info) { return std::string(info.param.operation); });

} // namespace
