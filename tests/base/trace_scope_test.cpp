/*
 * Checks the program-wide traces ResqueTrace and RescueTrace together with scope tracing:
 * CFuncTraceContext writes a function name and braces and raises the shared TraceDepth, so nested
 * lines gain one dot per level; TraceMessage writes under a given function name; CTracePrefix puts
 * a prefix or an indent before each line. ProgramTraces switches both program traces on before
 * each test and off after it, reloading them since they outlive the test, and requires TraceDepth
 * to be zero at both ends so a scope left open is caught.
 */
#include "trace_test_support.h"

#include "base/cv_error.h"

#include <cstdint>
#include <thread>

using namespace basetest;

namespace {

// The program-wide traces, switched on for a test and off again after it.
class ProgramTraces : public TraceTest {
protected:
    void SetUp() override {
        // An ASSERT in SetUp stops the test if an earlier test left the depth raised.
        ASSERT_EQ(CvBase::TraceDepth.load(), 0);
        SwitchOn(0x1F);
    }
    void TearDown() override {
        Configure(Dword("EnableMask", 0) + Dword("ParamsMask", 0));
        CvBase::ResqueTrace().Reload();
        CvBase::RescueTrace().Reload();
        EXPECT_EQ(CvBase::TraceDepth.load(), 0);
    }
    void SwitchOn(DWORD enable) {
        Configure(Dword("EnableMask", enable) + Dword("ParamsMask", 0x1));
        ASSERT_TRUE(CvBase::ResqueTrace().Reload());
        ASSERT_TRUE(CvBase::RescueTrace().Reload());
    }
};

void Inner() {
    CFuncTraceContext context(L"ns::Inner", CV_WFILE, __LINE__);
    context.Trace(1, L"inner %d", 1);
    context.Trace(1, L"inner %d", 2);
}

// Each level adds one dot before the text, and the W> marker comes before the dots.
TEST_F(ProgramTraces, NestedScopesIndentWithDots) {
    {
        CFuncTraceContext context(L"ns::Outer", CV_WFILE, __LINE__);
        Inner();
        context.Trace(4, L"%s", L"outer line");
    }
    EXPECT_EQ(Log("CvResque.log"), "ns::Outer\r\n"
                                   "{\r\n"
                                   ". ns::Inner\r\n"
                                   ". {\r\n"
                                   ".. inner 1\r\n"
                                   ".. inner 2\r\n"
                                   ". }\r\n"
                                   "W> . outer line\r\n"
                                   "}\r\n");
}

// A scope opened while tracing is off neither raises the depth nor builds a prefix.
TEST_F(ProgramTraces, ScopesLeaveTheDepthAloneWhenOff) {
    SwitchOn(0);
    {
        CFuncTraceContext context(L"ns::Quiet", CV_WFILE, __LINE__);
        EXPECT_EQ(CvBase::TraceDepth.load(), 0);
        EXPECT_EQ(context.GetPrefix(), L"");
    }
    EXPECT_EQ(CvBase::TraceDepth.load(), 0);
    EXPECT_EQ(Log("CvResque.log"), "");
}

// A scope lowers the depth on exit only if it raised it on entry, whatever the settings say at
// exit, so the depth returns to 0 in both orders.
TEST_F(ProgramTraces, DepthStaysBalancedWhenTracingChangesInsideAScope) {
    {
        CFuncTraceContext context(L"ns::Opened", CV_WFILE, __LINE__);
        EXPECT_EQ(CvBase::TraceDepth.load(), 1);
        SwitchOn(0);
    }
    EXPECT_EQ(CvBase::TraceDepth.load(), 0);
    {
        CFuncTraceContext context(L"ns::Closed", CV_WFILE, __LINE__);
        SwitchOn(0x1F);
    }
    EXPECT_EQ(CvBase::TraceDepth.load(), 0);
}

// TraceMessage writes to CvRescue.log, prefixes the function name after any marker, and leaves the
// last error as it was.
TEST_F(ProgramTraces, TraceMessageWritesUnderTheFunctionName) {
    SetLastError(87);
    TraceMessage(4, L"resq::file_size", L"%s failed, %u", L"stat", 2u);
    TraceMessage(2, L"resq::file_size", L"detail");
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(Log("CvRescue.log"), "W> resq::file_size stat failed, 2\r\nresq::file_size detail\r\n");
    EXPECT_EQ(Log("CvResque.log"), "");
}

// The prefix "50%" is text, not a format; a negative indent gives no prefix, an indent of 3 with
// '>' gives ">>> ", and an empty SetPrefix clears it.
TEST_F(ProgramTraces, PrefixRules) {
    CvBase::CTracePrefix prefix(CvBase::ResqueTrace(), L"50%", 7);
    EXPECT_EQ(prefix.GetContextValue(), 7);
    prefix.Trace(1, L"done %d", 1);
    prefix.SetIndent(-2, L'.');
    EXPECT_EQ(prefix.GetPrefix(), L"");
    prefix.Trace(1, L"bare");
    prefix.SetIndent(3, L'>');
    prefix.Trace(1, L"arrows");
    prefix.SetPrefix(L"");
    EXPECT_EQ(prefix.GetPrefix(), L"");
    prefix.SetPrefix(L"named");
    prefix.TraceDump(1, L"bytes", "\x01\x02", 2, 0);
    EXPECT_EQ(Log("CvResque.log"), "50% done 1\r\nbare\r\n>>> arrows\r\nnamed bytes\r\n 00: 01 02\r\n\r\n");
}

// While tracing is off, the prefix string is not built and the prefix reports disabled.
TEST_F(ProgramTraces, PrefixIsNotBuiltWhileTracingIsOff) {
    SwitchOn(0);
    CvBase::CTracePrefix prefix(CvBase::ResqueTrace(), L"ns::Off", 0);
    EXPECT_EQ(prefix.GetPrefix(), L"");
    EXPECT_FALSE(prefix.IsEnabled());
}

// The worker reads the depth of 1 set by the main thread's open scope, so its line has one dot.
TEST_F(ProgramTraces, ThreadsShareTheDepth) {
    CFuncTraceContext outer(L"ns::Main", CV_WFILE, __LINE__);
    std::thread worker([] {
        CvBase::CTracePrefix dots(CvBase::ResqueTrace(), nullptr, 0);
        dots.SetIndent(CvBase::TraceDepth.load(), L'.');
        dots.Trace(1, L"from the worker");
    });
    worker.join();
    const std::string log = Log("CvResque.log");
    EXPECT_NE(log.find(". from the worker\r\n"), std::string::npos) << log;
}

} // namespace
