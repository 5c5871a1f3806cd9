// The system device enumerator, the device monikers it hands out and their
// property bags.
#include <string>

#include "tests/platform/dshow/runtime/mappertest.h"

namespace {

using namespace dshowrt;

// Braced registry form of a GUID, as used in device display names; 39 characters include the
// terminator.
std::u16string GuidText(REFGUID guid) {
    OLECHAR text[39];
    StringFromGUID2(guid, text, 39);
    return text;
}

// Adds a system device enumerator to MapperTest, which supplies m_mapper, RegisterV1, TestClsid
// and MonikerClsid.
class DeviceEnum : public MapperTest {
protected:
    void SetUp() override {
        MapperTest::SetUp();
        ASSERT_EQ(Create(CLSID_SystemDeviceEnum, &m_devices), S_OK);
    }
    void TearDown() override {
        m_devices.Reset();
        MapperTest::TearDown();
    }
    // Lists the CLSIDs of a category's monikers in enumeration order, stopping at the first Next
    // that does not return S_OK and after at most 100 entries.
    std::vector<CLSID> Entries(REFCLSID category, DWORD flags) {
        std::vector<CLSID> result;
        ComPtr<IEnumMoniker> entries;
        EXPECT_EQ(m_devices->CreateClassEnumerator(category, entries.Out(), flags), S_OK);
        if (!entries) return result;
        for (int i = 0; i < 100; i++) {
            ComPtr<IMoniker> moniker;
            if (entries->Next(1, moniker.Out(), nullptr) != S_OK) break;
            result.push_back(MonikerClsid(moniker.Get()));
        }
        return result;
    }
    // Parses a display name with the device moniker's own IParseDisplayName and checks that the
    // whole name was consumed; the name is copied because ParseDisplayName takes a writable
    // buffer.
    ComPtr<IMoniker> Parse(const std::u16string& name) {
        ComPtr<IParseDisplayName> parser;
        ComPtr<IMoniker> moniker;
        EXPECT_EQ(CoCreateInstance(CLSID_CDeviceMoniker, nullptr, CLSCTX_INPROC_SERVER, IID_IParseDisplayName,
                                   parser.OutVoid()),
                  S_OK);
        if (!parser) return moniker;
        std::u16string copy = name;
        ULONG eaten = 0;
        EXPECT_EQ(parser->ParseDisplayName(nullptr, copy.data(), &eaten, moniker.Out()), S_OK)
            << vorn::Utf16ToUtf8(name);
        EXPECT_EQ(eaten, name.size());
        return moniker;
    }

    ComPtr<ICreateDevEnum> m_devices;
};

TEST_F(DeviceEnum, AnEmptyOrMissingCategoryGivesSFalse) {
    const CLSID empty = TestClsid(20, 0xF1);
    ASSERT_EQ(m_mapper->CreateCategory(empty, MERIT_NORMAL, u"empty"), S_OK);
    for (const CLSID& category : {empty, TestClsid(20, 0xF2)}) {
        // Seeded with a non-null value to show that S_FALSE also sets the enumerator to null.
        IEnumMoniker* entries = reinterpret_cast<IEnumMoniker*>(1);
        // Both a category that exists but has no entries and one never created give S_FALSE.
        EXPECT_EQ(m_devices->CreateClassEnumerator(category, &entries, 0), S_FALSE);
        EXPECT_EQ(entries, nullptr);
    }
}

TEST_F(DeviceEnum, ListsACategoryAndLeavesOutDoNotUseOnRequest) {
    const CLSID category = TestClsid(21, 0xF1);
    const CLSID useful = TestClsid(21, 1), unused = TestClsid(21, 2);
    ASSERT_EQ(RegisterV1(unused, u"unused", MERIT_DO_NOT_USE, {}, &category), S_OK);
    ASSERT_EQ(RegisterV1(useful, u"useful", MERIT_NORMAL, {}, &category), S_OK);
    EXPECT_EQ(Entries(category, 0), (std::vector<CLSID>{unused, useful}));
    // CDEF_MERIT_ABOVE_DO_NOT_USE leaves out the entry registered with MERIT_DO_NOT_USE; without
    // flags both entries are listed.
    EXPECT_EQ(Entries(category, CDEF_MERIT_ABOVE_DO_NOT_USE), (std::vector<CLSID>{useful}));
}

TEST_F(DeviceEnum, PropertyBagReadsAndWritesTheEntry) {
    const CLSID category = TestClsid(22, 0xF1), filter = TestClsid(22, 1);
    ASSERT_EQ(RegisterV1(filter, u"Bag test", MERIT_NORMAL, {}, &category), S_OK);
    // Upper-case "@DEVICE:SW:" parses here, while the other tests use lower case.
    ComPtr<IMoniker> moniker = Parse(u"@DEVICE:SW:" + GuidText(category) + u"\\" + GuidText(filter));
    ASSERT_TRUE(moniker);
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()), S_OK);

    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"Bag test");
    VariantClear(&v);
    ASSERT_EQ(bag->Read(u"CLSID", &v, nullptr), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), GuidText(filter));
    VariantClear(&v);
    // FilterData reads back as a byte array.
    ASSERT_EQ(bag->Read(u"FilterData", &v, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    VariantClear(&v);
    // A value that does not exist gives E_INVALIDARG.
    EXPECT_EQ(bag->Read(u"NoSuchValue", &v, nullptr), E_INVALIDARG);

    // A DWORD written as VT_I4 reads back converted to the type asked for.
    v.vt = VT_I4;
    v.lVal = 42;
    ASSERT_EQ(bag->Write(u"Number", &v), S_OK);
    VariantInit(&v);
    v.vt = VT_BSTR;
    ASSERT_EQ(bag->Read(u"Number", &v, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"42");
    VariantClear(&v);
    // Asking for a string value as a byte array fails with E_FAIL; VariantInit only resets v,
    // since nothing was allocated.
    v.vt = VT_ARRAY | VT_UI1;
    EXPECT_EQ(bag->Read(u"FriendlyName", &v, nullptr), E_FAIL);
    VariantInit(&v);

    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"Renamed");
    ASSERT_EQ(bag->Write(u"FriendlyName", &v), S_OK);
    VariantClear(&v);
    v.vt = VT_R8;
    v.dblVal = 1.5;
    // VT_R8 is refused with DISP_E_BADVARTYPE; the name written just before stays in the entry.
    EXPECT_EQ(bag->Write(u"Real", &v), DISP_E_BADVARTYPE);
    VariantInit(&v);
    ASSERT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"Renamed");
    VariantClear(&v);
}

TEST_F(DeviceEnum, MonikersAreEqualByDisplayNameAndBindToTheirFilter) {
    ComPtr<IEnumMoniker> entries;
    ASSERT_EQ(m_devices->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, entries.Out(), 0), S_OK);
    ComPtr<IMoniker> writer;
    // Walks the legacy filter category, at most 1000 entries, until the file writer's moniker is
    // reached.
    for (int i = 0; i < 1000 && entries->Next(1, writer.Out(), nullptr) == S_OK; i++) {
        if (MonikerClsid(writer.Get()) == CLSID_FileWriter) break;
    }
    ASSERT_TRUE(writer);

    ComPtr<IMoniker> parsed =
        Parse(u"@device:sw:" + GuidText(CLSID_LegacyAmFilterCategory) + u"\\" + GuidText(CLSID_FileWriter));
    ASSERT_TRUE(parsed);
    // A moniker from the enumerator and one parsed from a name with the same category and CLSID
    // compare equal and hash alike.
    EXPECT_EQ(writer->IsEqual(parsed.Get()), S_OK);
    DWORD hash1 = 0, hash2 = 0;
    EXPECT_EQ(writer->Hash(&hash1), S_OK);
    EXPECT_EQ(parsed->Hash(&hash2), S_OK);
    EXPECT_EQ(hash1, hash2);
    // A last component that is not a GUID still parses, but it names a different entry.
    ComPtr<IMoniker> other = Parse(u"@device:sw:" + GuidText(CLSID_LegacyAmFilterCategory) + u"\\other");
    EXPECT_EQ(writer->IsEqual(other.Get()), S_FALSE);

    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(parsed->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid()), S_OK);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_FileWriter);

    // A well-formed name whose entry is not registered binds to nothing.
    ComPtr<IPropertyBag> bag;
    // Both ways of binding fail with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(other->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(other->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid()),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(DeviceEnum, MkParseDisplayNameReachesTheDeviceMonikerThroughItsProgId) {
    ComPtr<IBindCtx> bindCtx;
    ASSERT_EQ(CreateBindCtx(0, bindCtx.Out()), S_OK);
    const std::u16string writerName =
        u"@device:sw:" + GuidText(CLSID_LegacyAmFilterCategory) + u"\\" + GuidText(CLSID_FileWriter);
    ComPtr<IMoniker> parsed;
    ULONG eaten = 0;
    // MkParseDisplayName reaches the device moniker through the name after "@", consumes the whole
    // name, and gives a moniker equal to the one from the direct parser.
    ASSERT_EQ(MkParseDisplayName(bindCtx.Get(), writerName.c_str(), &eaten, parsed.Out()), S_OK);
    EXPECT_EQ(eaten, writerName.size());
    EXPECT_EQ(parsed->IsEqual(Parse(writerName).Get()), S_OK);
    ComPtr<IPropertyBag> bag;
    EXPECT_EQ(parsed->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()), S_OK);

    struct BadName {
        std::u16string name;
        HRESULT hr;
    };
    // Each of these fails with MK_E_SYNTAX, leaves eaten at 0 and returns no moniker; eaten is
    // seeded with 99 to show the reset.
    const BadName bad[] = {
        {u"@", MK_E_SYNTAX},
        {u"@device", MK_E_SYNTAX},
        {u"@:sw:x", MK_E_SYNTAX},
        {u"@nosuchprogid:sw:x", MK_E_SYNTAX},
        // The device moniker's own refusal.
        {u"@device:sw:" + GuidText(CLSID_LegacyAmFilterCategory), MK_E_SYNTAX},
    };
    for (const BadName& b : bad) {
        SCOPED_TRACE(vorn::Utf16ToUtf8(b.name));
        ComPtr<IMoniker> moniker;
        eaten = 99;
        EXPECT_EQ(MkParseDisplayName(bindCtx.Get(), b.name.c_str(), &eaten, moniker.Out()), b.hr);
        EXPECT_EQ(eaten, 0u);
        EXPECT_FALSE(moniker);
    }
}

TEST_F(DeviceEnum, BadDisplayNamesAreSyntaxErrors) {
    ComPtr<IParseDisplayName> parser;
    ASSERT_EQ(
        CoCreateInstance(CLSID_CDeviceMoniker, nullptr, CLSCTX_INPROC_SERVER, IID_IParseDisplayName, parser.OutVoid()),
        S_OK);
    const std::u16string category = GuidText(CLSID_LegacyAmFilterCategory);
    // In order: empty; no category; another class than sw; a misspelled prefix; no separator; an
    // empty last component; one component too many; a category GUID one hex digit short; and text
    // right after the category.
    const std::u16string names[] = {
        u"",
        u"@device:sw:",
        u"@device:cm:" + category + u"\\x",
        u"@devices:sw:" + category + u"\\x",
        u"@device:sw:" + category,
        u"@device:sw:" + category + u"\\",
        u"@device:sw:" + category + u"\\a\\b",
        u"@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE8}\\x",
        u"@device:sw:" + category + u"x",
    };
    for (const std::u16string& name : names) {
        SCOPED_TRACE(vorn::Utf16ToUtf8(name));
        std::u16string copy = name;
        ULONG eaten = 99;
        ComPtr<IMoniker> moniker;
        // Every one of these gives MK_E_SYNTAX, sets eaten to 0 and leaves the moniker null.
        EXPECT_EQ(parser->ParseDisplayName(nullptr, copy.data(), &eaten, moniker.Out()), MK_E_SYNTAX);
        EXPECT_EQ(eaten, 0u);
        EXPECT_FALSE(moniker);
    }
}

}  // namespace
