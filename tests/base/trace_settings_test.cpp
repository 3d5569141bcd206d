/*
 * Checks how ReadTraceConfig merges the trace key, the per-trace subkey and the Force values into
 * a TraceConfig; how TraceFilePath forms a log path from a name, the common-file settings and a
 * folder or environment chain; and how a CCvTrace's enabled and query methods follow the masks it
 * read. Configure writes values for the key and optionally for one subkey, and every case reads
 * into a fresh TraceConfig.
 */
#include "trace_test_support.h"

#include "platform/text.h"

using namespace basetest;
using CvBase::TraceConfig;

namespace {

struct SettingsCase {
    const char* what;
    std::string key;
    std::string sub; // values of the subkey "CvTestA"
    DWORD enable, params, common, context;
};

class TraceSettings : public TraceTest {};

TEST_F(TraceSettings, KeySubkeyForceAndContextRules) {
    // Subkey values replace key values one at a time (ParamsMask 1 still comes from the key);
    // ContextMask counts only from the subkey and defaults to all ones; Force values win; a
    // nonzero DisableContextFlag ignores ContextMask; a text value counts as absent.
    const SettingsCase cases[] = {
        {"defaults", "", "", 0, 0, 0, 0xFFFFFFFFu},
        {"key values", Dword("EnableMask", 0xF) + Dword("ParamsMask", 0x3001), "", 0xF, 0x3001, 0,
         0xFFFFFFFFu},
        {"subkey replaces", Dword("EnableMask", 1) + Dword("ParamsMask", 1) + Dword("CommonFileFlag", 1),
         Dword("EnableMask", 8) + Dword("CommonFileFlag", 0) + Dword("ContextMask", 5), 8, 1, 0, 5},
        {"context only from the subkey", Dword("ContextMask", 7), "", 0, 0, 0, 0xFFFFFFFFu},
        {"force wins over the subkey",
         Dword("EnableMask", 1) + Dword("ForceEnableMask", 0x10) + Dword("ForceParamsMask", 0x8) +
             Dword("ForceCommonFileFlag", 3),
         Dword("EnableMask", 2) + Dword("ParamsMask", 1), 0x10, 0x8, 3, 0xFFFFFFFFu},
        {"disable context", Dword("DisableContextFlag", 1), Dword("ContextMask", 5), 0, 0, 0, 0xFFFFFFFFu},
        {"disable context zero", Dword("DisableContextFlag", 0), Dword("ContextMask", 5), 0, 0, 0, 5},
        {"text value counts as absent", String("EnableMask", "abc") + Dword("ParamsMask", 1), "", 0, 1, 0,
         0xFFFFFFFFu},
    };
    for (const SettingsCase& c : cases) {
        Configure(c.key, "CvTestA", c.sub);
        TraceConfig config;
        ASSERT_TRUE(CvBase::ReadTraceConfig(L"CvTestA", config)) << c.what;
        EXPECT_EQ(config.enableMask, c.enable) << c.what;
        EXPECT_EQ(config.paramsMask, c.params) << c.what;
        EXPECT_EQ(config.commonFileFlag, c.common) << c.what;
        EXPECT_EQ(config.contextMask, c.context) << c.what;
    }
}

TEST_F(TraceSettings, NoKeyMeansNoSettings) {
    registry_.Write("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\r\n");
    TraceConfig config;
    config.enableMask = 77;
    // Without the trace key the call returns false and leaves the config untouched, so the 77
    // stays.
    EXPECT_FALSE(CvBase::ReadTraceConfig(L"CvTestA", config));
    EXPECT_EQ(config.enableMask, 77u);

    CvBase::CCvTrace trace(L"CvTestA");
    EXPECT_FALSE(trace.IsEnabled());
    EXPECT_FALSE(trace.Reload());
}

TEST_F(TraceSettings, CommonFileNameOnlyFromSubkeyWithTheFlag) {
    const std::string common = Folder() + "/shared/all.txt";
    struct Case {
        const char* what;
        std::string key, sub;
        std::string file;
    };
    // The common name is read only from the subkey and only when the flag is set; otherwise the
    // default is CvTrace.log or the trace's own file.
    const Case cases[] = {
        {"flag at key, name in subkey", Dword("CommonFileFlag", 1), String("CommonFileName", common), common},
        {"no flag: name ignored", "", String("CommonFileName", common), Folder() + "/CvTestA.log"},
        {"flag without name", Dword("CommonFileFlag", 1), "", Folder() + "/CvTrace.log"},
        {"name at the key is not read", Dword("CommonFileFlag", 1) + String("CommonFileName", common), "",
         Folder() + "/CvTrace.log"},
    };
    for (const Case& c : cases) {
        Configure(c.key, "CvTestA", c.sub);
        TraceConfig config;
        ASSERT_TRUE(CvBase::ReadTraceConfig(L"CvTestA", config)) << c.what;
        EXPECT_EQ(platform::to_utf8(config.filePath), c.file) << c.what;
    }
}

TEST(TraceFilePath, BaseNameRules) {
    struct Case {
        const wchar_t* name;
        DWORD common;
        const wchar_t* common_name;
        const wchar_t* path;
    };
    // A three-letter extension is kept, a trailing dot becomes ".log", and other extensions get
    // ".log" appended; a common name is used as the whole path only with the flag set.
    const Case cases[] = {
        {L"CvRescue", 0, L"", L"/logs/CvRescue.log"},
        {L"trace.", 0, L"", L"/logs/trace.log"},
        {L"trace.txt", 0, L"", L"/logs/trace.txt"},
        {L"trace.ab", 0, L"", L"/logs/trace.ab.log"},
        {L"trace.abcd", 0, L"", L"/logs/trace.abcd.log"},
        {L"CvRescue", 1, L"", L"/logs/CvTrace.log"},
        {L"CvRescue", 1, L"/var/log/cv.trace", L"/var/log/cv.trace"},
        {L"CvRescue", 0, L"/var/log/cv.trace", L"/logs/CvRescue.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CvBase::TraceFilePath(c.name, c.common, c.common_name, L"/logs"), c.path);
    }
    // A trailing slash on the folder is not doubled.
    EXPECT_EQ(CvBase::TraceFilePath(L"a", 0, L"", L"/logs/"), L"/logs/a.log");
}

TEST(TraceFilePath, FolderFromTheEnvironmentChain) {
    struct Case {
        std::optional<std::string> tmpdir, tmp;
        const wchar_t* path;
    };
    // TMPDIR comes first, then TMP, with an empty value skipped and /tmp as the last resort;
    // trailing slashes are dropped.
    const Case cases[] = {
        {"/t1", "/t2", L"/t1/CvRescue.log"},
        {std::nullopt, "/t2/", L"/t2/CvRescue.log"},
        {"", "/t2", L"/t2/CvRescue.log"},
        {std::nullopt, std::nullopt, L"/tmp/CvRescue.log"},
    };
    for (const Case& c : cases) {
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        ScopedEnv tmp("TMP", c.tmp);
        EXPECT_EQ(CvBase::TraceFilePath(L"CvRescue", 0, L"", L""), c.path);
    }
}

TEST_F(TraceSettings, EnabledNeedsALevelAndASink) {
    struct Case {
        DWORD enable, params;
        bool enabled;
    };
    // Enabled needs both a level and a sink: 0x100 alone is not a sink, while 0x2 or 0x3001 are.
    const Case cases[] = {
        {0xF, 0, false}, {0, 0x1, false}, {0xF, 0x100, false}, {0xF, 0x2, true}, {0xF, 0x3001, true},
    };
    for (const Case& c : cases) {
        Configure(Dword("EnableMask", c.enable) + Dword("ParamsMask", c.params));
        CvBase::CCvTrace trace(L"CvTestA");
        EXPECT_EQ(trace.IsEnabled(), c.enabled) << std::hex << c.enable << " " << c.params;
    }
}

TEST_F(TraceSettings, QueriesFollowTheMasks) {
    // EnableMask 0x5 turns on levels 1 and 4 only; the subkey's ContextMask 9 matches context 9,
    // but not all ones.
    Configure(Dword("EnableMask", 0x5) + Dword("ParamsMask", 0x1401), "CvTestA", Dword("ContextMask", 9));
    CvBase::CCvTrace trace(L"CvTestA");
    EXPECT_TRUE(trace.IsLevelEnabled(4));
    EXPECT_TRUE(trace.IsLevelEnabled(1));
    EXPECT_FALSE(trace.IsLevelEnabled(2));
    EXPECT_FALSE(trace.IsLevelEnabled(8));
    EXPECT_TRUE(trace.IsContext(9));
    EXPECT_FALSE(trace.IsContext(0xFFFFFFFFu));
    EXPECT_TRUE(trace.IsTimeEnabled());
    EXPECT_TRUE(trace.IsMillisecondsEnabled());

    Configure(Dword("EnableMask", 0x2) + Dword("ParamsMask", 0x1));
    // After the reload with ParamsMask 0x1, both time queries turn false.
    ASSERT_TRUE(trace.Reload());
    EXPECT_FALSE(trace.IsLevelEnabled(4));
    EXPECT_TRUE(trace.IsLevelEnabled(2));
    EXPECT_FALSE(trace.IsTimeEnabled());
    EXPECT_FALSE(trace.IsMillisecondsEnabled());
}

} // namespace
