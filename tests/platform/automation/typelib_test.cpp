// LoadTypeLib and what ITypeLib and ITypeInfo say about the test component's
// table: the library, its types, the base chain down to IUnknown, function
// and variable descriptions, names.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel.h"
#include "tests/platform/automation/scriptclient.h"
#include "tests/support/testsupport.h"
#include "tests/platform/automation/vtcomponent.h"

namespace {

DEFINE_GUID(LIBID_stdole2, 0x00020430, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

std::u16string Wide(const std::string& s) { return vorn::Utf8ToUtf16(s); }

std::u16string Take(BSTR b) {
    std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
    SysFreeString(b);
    return s;
}

ITypeLib* Load() {
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(Wide(vt::ComponentPath()).c_str(), &lib), S_OK);
    return lib;
}

ITypeInfo* InfoOf(ITypeLib* lib, const GUID& guid) {
    ITypeInfo* info = nullptr;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(guid, &info), S_OK);
    return info;
}

GUID GuidOf(ITypeInfo* info) {
    TYPEATTR* attr = nullptr;
    EXPECT_EQ(info->GetTypeAttr(&attr), S_OK);
    GUID g = attr->guid;
    info->ReleaseTypeAttr(attr);
    return g;
}

TEST(LoadTypeLibTest, LoadsEachComponentOnceWhateverThePathSpelling) {
    ITypeLib* a = Load();
    ITypeLib* b = Load();
    const std::string path = vt::ComponentPath();
    const std::string dotted = path.substr(0, path.rfind('/')) + "/./" + path.substr(path.rfind('/') + 1);
    ITypeLib* c = nullptr;
    ASSERT_EQ(LoadTypeLib(Wide(dotted).c_str(), &c), S_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    c->Release();
    b->Release();
    a->Release();

    // Threads racing for the first load of a component all get its one library.
    std::vector<ITypeLib*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { LoadTypeLib(Wide(VT_SECOND_COMPONENT_PATH).c_str(), &got[i]); });
    }
    for (auto& t : threads) t.join();
    for (ITypeLib* lib : got) {
        EXPECT_NE(lib, nullptr);
        EXPECT_EQ(lib, got[0]);
    }
    for (ITypeLib* lib : got) {
        if (lib) lib->Release();
    }
}

TEST(LoadTypeLibTest, RefusesWhatHoldsNoUsableLibrary) {
    vorn::test::TempDir dir;
    std::ofstream(dir / "text.so") << "not a shared object\n";
    struct Case {
        const char* what;
        std::u16string path;
        HRESULT hr;
    };
    const Case cases[] = {
        {"missing file", Wide(dir / "absent.so"), TYPE_E_CANTLOADLIBRARY},
        {"not a shared object", Wide(dir / "text.so"), TYPE_E_CANTLOADLIBRARY},
        {"a directory", Wide(dir.path()), TYPE_E_CANTLOADLIBRARY},
        {"component without a table", Wide(VT_BROKEN_NOTABLE_PATH), TYPE_E_CANTLOADLIBRARY},
        {"table of another format", Wide(VT_BROKEN_BADFORMAT_PATH), TYPE_E_UNSUPFORMAT},
        {"inconsistent table", Wide(VT_BROKEN_BADTABLE_PATH), TYPE_E_INVDATAREAD},
        {"empty path", u"", E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ITypeLib* lib = reinterpret_cast<ITypeLib*>(0x1);
        EXPECT_EQ(LoadTypeLib(c.path.c_str(), &lib), c.hr);
        EXPECT_EQ(lib, nullptr);
        // A failure is not cached.
        lib = reinterpret_cast<ITypeLib*>(0x1);
        EXPECT_EQ(LoadTypeLib(c.path.c_str(), &lib), c.hr);
    }
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(nullptr, &lib), E_INVALIDARG);
    EXPECT_EQ(LoadTypeLib(u"x", nullptr), E_INVALIDARG);
}

TEST(TypeLibTest, DescribesTheLibraryAndFindsItsTypes) {
    ITypeLib* lib = Load();
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_VtLib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 2);
    EXPECT_EQ(attr->syskind, SYS_WIN32);
    lib->ReleaseTLibAttr(attr);

    BSTR name = nullptr;
    BSTR doc = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"VtLib");
    EXPECT_EQ(Take(doc), u"Automation test library");

    const TYPEKIND kinds[] = {TKIND_ENUM,      TKIND_DISPATCH,  TKIND_DISPATCH,
                              TKIND_INTERFACE, TKIND_INTERFACE, TKIND_COCLASS};
    ASSERT_EQ(lib->GetTypeInfoCount(), std::size(kinds));
    for (UINT i = 0; i < std::size(kinds); ++i) {
        TYPEKIND kind;
        ASSERT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, kinds[i]) << i;
    }
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
    EXPECT_EQ(lib->GetTypeInfo(std::size(kinds), &info), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, &info), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(info, nullptr);

    info = InfoOf(lib, IID_IVtDerived);
    ITypeLib* containing = nullptr;
    UINT index = 99;
    ASSERT_EQ(info->GetContainingTypeLib(&containing, &index), S_OK);
    EXPECT_EQ(containing, lib);
    EXPECT_EQ(index, 2u);
    containing->Release();
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"IVtDerived");
    ASSERT_EQ(info->GetDocumentation(DISPID_VT_COUNT, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"Count");
    EXPECT_EQ(Take(doc), u"Successful writes");
    info->Release();

    // IsName and FindName answer with the library's own spelling.
    char16_t buf[] = u"ivtderived";
    BOOL found = FALSE;
    ASSERT_EQ(lib->IsName(buf, 0, &found), S_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(std::u16string(buf), u"IVtDerived");
    char16_t nope[] = u"nothing";
    ASSERT_EQ(lib->IsName(nope, 0, &found), S_OK);
    EXPECT_FALSE(found);
    char16_t member[] = u"LIMIT";
    ITypeInfo* infos[4] = {};
    MEMBERID ids[4] = {};
    USHORT count = 4;
    ASSERT_EQ(lib->FindName(member, 0, infos, ids, &count), S_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ids[0], DISPID_VT_LIMIT);
    EXPECT_EQ(GuidOf(infos[0]), IID_IVtDerived);
    EXPECT_EQ(std::u16string(member), u"Limit");
    infos[0]->Release();
    lib->Release();
}

TEST(TypeLibTest, BaseChainLeadsThroughIDispatchToIUnknown) {
    ITypeLib* lib = Load();
    ITypeInfo* info = InfoOf(lib, IID_IVtDerived);
    // Each step: the interface, its vtable size in slots, its type flags.
    struct Step {
        GUID iid;
        WORD slots;
        WORD flags;
    };
    const WORD dual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    const Step chain[] = {
        {IID_IVtDerived, 7 + 12 + 9, dual},
        {IID_IVtBase, 7 + 12, dual},
        {IID_IDispatch, 7, TYPEFLAG_FOLEAUTOMATION},
        {IID_IUnknown, 3, TYPEFLAG_FHIDDEN},
    };
    for (const Step& step : chain) {
        ASSERT_NE(info, nullptr);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->guid, step.iid);
        EXPECT_EQ(attr->cbSizeVft, step.slots * sizeof(void*));
        EXPECT_EQ(attr->wTypeFlags, step.flags);
        const WORD impls = attr->cImplTypes;
        info->ReleaseTypeAttr(attr);

        ITypeInfo* base = nullptr;
        HREFTYPE href = 0;
        if (impls == 1) {
            ASSERT_EQ(info->GetRefTypeOfImplType(0, &href), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(href, &base), S_OK);
        } else {
            EXPECT_EQ(info->GetRefTypeOfImplType(0, &href), TYPE_E_ELEMENTNOTFOUND);
            // The chain ends in the built-in library.
            ITypeLib* stdole = nullptr;
            ASSERT_EQ(info->GetContainingTypeLib(&stdole, nullptr), S_OK);
            TLIBATTR* la = nullptr;
            stdole->GetLibAttr(&la);
            EXPECT_EQ(la->guid, LIBID_stdole2);
            stdole->ReleaseTLibAttr(la);
            stdole->Release();
        }
        info->Release();
        info = base;
    }
    EXPECT_EQ(info, nullptr);
    ITypeInfo* bogus = reinterpret_cast<ITypeInfo*>(0x1);
    info = InfoOf(lib, IID_IVtBase);
    EXPECT_EQ(info->GetRefTypeInfo(4242, &bogus), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(bogus, nullptr);
    info->Release();
    lib->Release();
}

TEST(TypeLibTest, FunctionDescriptionsCarryParameterTypesAndFlags) {
    ITypeLib* lib = Load();
    ITypeInfo* base = InfoOf(lib, IID_IVtBase);
    ITypeInfo* derived = InfoOf(lib, IID_IVtDerived);
    struct Param {
        VARTYPE vt;      // VT_PTR for [out]
        VARTYPE target;  // what a VT_PTR points to
        USHORT flags;
    };
    struct Case {
        ITypeInfo* info;
        UINT index;
        MEMBERID memid;
        INVOKEKIND kind;
        UINT vtableSlot;
        std::vector<Param> params;
        SHORT optional;
    };
    const USHORT in = PARAMFLAG_FIN;
    const USHORT retval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    const Case cases[] = {
        {base, 0, DISPID_VT_COUNT, INVOKE_PROPERTYGET, 7, {{VT_PTR, VT_I4, retval}}, 0},
        {base, 5, DISPID_VT_ENABLED, INVOKE_PROPERTYGET, 12, {{VT_PTR, VT_BOOL, retval}}, 0},
        {base,
         7,
         DISPID_VT_CONFIGURE,
         INVOKE_FUNC,
         14,
         {{VT_BSTR, 0, in}, {VT_R8, 0, in}, {VT_BOOL, 0, in}, {VT_I4, 0, in}},
         0},
        {base, 11, DISPID_VT_MODE, INVOKE_PROPERTYPUT, 18, {{VT_I4, 0, in}}, 0},
        {derived,
         2,
         DISPID_VT_SPLIT,
         INVOKE_FUNC,
         21,
         {{VT_R8, 0, in}, {VT_PTR, VT_I4, PARAMFLAG_FOUT}, {VT_PTR, VT_R8, retval}},
         0},
        {derived,
         4,
         DISPID_VT_GREET,
         INVOKE_FUNC,
         23,
         {{VT_VARIANT, 0, in | PARAMFLAG_FOPT}, {VT_PTR, VT_BSTR, retval}},
         1},
        {derived, 5, DISPID_VT_SELF, INVOKE_PROPERTYGET, 24, {{VT_PTR, VT_DISPATCH, retval}}, 0},
        {derived, 6, DISPID_VT_SAME, INVOKE_FUNC, 25, {{VT_DISPATCH, 0, in}, {VT_PTR, VT_BOOL, retval}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memid);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(c.info->GetFuncDesc(c.index, &fd), S_OK);
        EXPECT_EQ(fd->memid, c.memid);
        EXPECT_EQ(fd->invkind, c.kind);
        EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
        EXPECT_EQ(fd->oVft, static_cast<SHORT>(c.vtableSlot * sizeof(void*)));
        EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
        EXPECT_EQ(fd->cParamsOpt, c.optional);
        ASSERT_EQ(fd->cParams, static_cast<SHORT>(c.params.size()));
        for (size_t i = 0; i < c.params.size(); ++i) {
            const ELEMDESC& e = fd->lprgelemdescParam[i];
            EXPECT_EQ(e.tdesc.vt, c.params[i].vt) << i;
            if (e.tdesc.vt == VT_PTR) {
                EXPECT_EQ(e.tdesc.lptdesc->vt, c.params[i].target) << i;
            }
            EXPECT_EQ(e.paramdesc.wParamFlags, c.params[i].flags) << i;
        }
        c.info->ReleaseFuncDesc(fd);
    }
    FUNCDESC* fd = reinterpret_cast<FUNCDESC*>(0x1);
    EXPECT_EQ(base->GetFuncDesc(12, &fd), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(fd, nullptr);

    // Names: a put names no value parameter; a short buffer takes the first.
    BSTR names[6] = {};
    UINT n = 0;
    ASSERT_EQ(derived->GetNames(DISPID_VT_CONFIGURE, names, 6, &n), S_OK);
    ASSERT_EQ(n, 5u);
    const char16_t* expected[] = {u"Configure", u"name", u"ratio", u"enabled", u"limit"};
    for (UINT i = 0; i < n; ++i) EXPECT_EQ(Take(names[i]), expected[i]);
    ASSERT_EQ(derived->GetNames(DISPID_VT_ADD, names, 2, &n), S_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(Take(names[0]), u"Add");
    EXPECT_EQ(Take(names[1]), u"a");
    EXPECT_EQ(derived->GetNames(777, names, 6, &n), TYPE_E_ELEMENTNOTFOUND);

    derived->Release();
    base->Release();
    lib->Release();
}

TEST(TypeLibTest, EnumerationAndCoclassDescribeTheirMembers) {
    ITypeLib* lib = Load();
    ITypeInfo* mode = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(0, &mode), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(mode->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_ENUM);
    EXPECT_EQ(attr->cVars, 3);
    mode->ReleaseTypeAttr(attr);
    VARDESC* vd = nullptr;
    ASSERT_EQ(mode->GetVarDesc(2, &vd), S_OK);
    EXPECT_EQ(vd->varkind, VAR_CONST);
    ASSERT_EQ(vd->lpvarValue->vt, VT_I4);
    EXPECT_EQ(vd->lpvarValue->lVal, VtMode_Fast);
    BSTR name = nullptr;
    UINT n = 0;
    ASSERT_EQ(mode->GetNames(vd->memid, &name, 1, &n), S_OK);
    EXPECT_EQ(Take(name), u"VtMode_Fast");
    mode->ReleaseVarDesc(vd);
    EXPECT_EQ(mode->GetVarDesc(3, &vd), TYPE_E_ELEMENTNOTFOUND);
    mode->Release();

    ITypeInfo* object = InfoOf(lib, CLSID_VtObject);
    ASSERT_EQ(object->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_EQ(attr->cImplTypes, 2);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE);
    object->ReleaseTypeAttr(attr);
    const struct {
        GUID iid;
        INT flags;
    } impls[] = {{IID_IVtDerived, IMPLTYPEFLAG_FDEFAULT}, {IID_IVtPlain, 0}};
    for (UINT i = 0; i < 2; ++i) {
        INT flags = -1;
        HREFTYPE href = 0;
        ITypeInfo* itf = nullptr;
        ASSERT_EQ(object->GetImplTypeFlags(i, &flags), S_OK);
        EXPECT_EQ(flags, impls[i].flags);
        ASSERT_EQ(object->GetRefTypeOfImplType(i, &href), S_OK);
        ASSERT_EQ(object->GetRefTypeInfo(href, &itf), S_OK);
        EXPECT_EQ(GuidOf(itf), impls[i].iid);
        itf->Release();
    }
    object->Release();
    lib->Release();
}

}  // namespace
