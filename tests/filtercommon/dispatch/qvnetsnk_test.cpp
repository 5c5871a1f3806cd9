// The sink interface's call slots as the compiler lays them out: every slot
// number that the member list gives (and that the header pins at compile
// time) reaches the member of that name through a raw vtable call, as a
// separately built caller makes it.
#include <gtest/gtest.h>

#include <string>

#include "interfaces/qvnetsnk.h"

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

// Every method records its name and ignores its arguments.
class SlotProbe : public IQVNetSnk {
public:
    std::string m_called;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Called("QueryInterface"); }
    STDMETHODIMP_(ULONG) AddRef() override { return Called("AddRef"); }
    STDMETHODIMP_(ULONG) Release() override { return Called("Release"); }
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override { return Called("GetTypeInfoCount"); }
    STDMETHODIMP GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override { return Called("GetTypeInfo"); }
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        return Called("GetIDsOfNames");
    }
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        return Called("Invoke");
    }

#define PROBE_MEMBER(member, dispid, params) \
    STDMETHODIMP member params override { return Called(#member); }
    VORN_QVNETSNK1_MEMBERS(PROBE_MEMBER)
    VORN_QVNETSNK2_MEMBERS(PROBE_MEMBER)
    VORN_QVNETSNK_MEMBERS(PROBE_MEMBER)
#undef PROBE_MEMBER

private:
    HRESULT Called(const char* name) {
        m_called = name;
        return S_OK;
    }
};

#pragma GCC diagnostic pop

// Calls vtable slot `slot` of the interface pointer with null arguments.
void CallSlot(IQVNetSnk* pItf, UINT slot) {
    typedef HRESULT (*PFN_SLOT)(void* pThis, void*, void*, void*);
    void** vtable = *reinterpret_cast<void***>(pItf);
    reinterpret_cast<PFN_SLOT>(vtable[slot])(pItf, nullptr, nullptr, nullptr);
}

TEST(QVNetSnkSlots, EverySlotReachesTheMemberTheListNames) {
    SlotProbe probe;
    IQVNetSnk* pItf = &probe;
    const char* base[] = {"QueryInterface", "AddRef",        "Release", "GetTypeInfoCount",
                          "GetTypeInfo",    "GetIDsOfNames", "Invoke"};
    for (UINT slot = 0; slot < vorn::qvnetsnk::kFirstSlot; ++slot) {
        CallSlot(pItf, slot);
        EXPECT_EQ(probe.m_called, base[slot]) << "slot " << slot;
    }
    UINT slot = vorn::qvnetsnk::kFirstSlot;
    for (const vorn::qvnetsnk::Member& member : vorn::qvnetsnk::kMembers) {
        CallSlot(pItf, slot);
        EXPECT_EQ(probe.m_called, member.name) << "slot " << slot;
        ++slot;
    }
}

TEST(QVNetSnkSlots, TheMultiplexersMembersSitAtTheirFixedSlots) {
    SlotProbe probe;
    CallSlot(&probe, 29);
    EXPECT_EQ(probe.m_called, "get_LastConnectionID");
    CallSlot(&probe, 30);
    EXPECT_EQ(probe.m_called, "GetFastestQueueDuration");
}

}  // namespace
