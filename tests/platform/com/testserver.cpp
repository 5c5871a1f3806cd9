// The test server's class, class factory and entry points, written without
// the object framework so that the COM runtime is tested on its own.
#include <new>

#include "kernel.h"
#include "tests/platform/com/testserver.h"

namespace {

LONG g_liveObjects = 0;
LONG g_serverLocks = 0;

class TestObject final : public ITestValue {
public:
    explicit TestObject(IUnknown* outer) : m_inner(this), m_outer(outer ? outer : &m_inner) {
        InterlockedIncrement(&g_liveObjects);
    }

    IUnknown* NonDelegatingUnknown() { return &m_inner; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_outer->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_outer->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_outer->Release(); }

    STDMETHODIMP SetValue(LONG value) override {
        m_value = value;
        return S_OK;
    }
    STDMETHODIMP GetValue(LONG* value) override {
        if (!value) return E_POINTER;
        *value = m_value;
        return S_OK;
    }
    STDMETHODIMP GetLiveObjects(LONG* count) override {
        if (!count) return E_POINTER;
        *count = g_liveObjects;
        return S_OK;
    }

private:
    class Inner final : public IUnknown {
    public:
        explicit Inner(TestObject* owner) : m_owner(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (riid == IID_IUnknown)
                *ppv = static_cast<IUnknown*>(this);
            else if (riid == IID_ITestValue)
                *ppv = static_cast<ITestValue*>(m_owner);
            else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_owner->m_refs)); }
        STDMETHODIMP_(ULONG) Release() override {
            LONG refs = InterlockedDecrement(&m_owner->m_refs);
            if (refs == 0) delete m_owner;
            return ULONG(refs);
        }

    private:
        TestObject* m_owner;
    };

    ~TestObject() { InterlockedDecrement(&g_liveObjects); }

    Inner m_inner;
    IUnknown* m_outer;
    LONG m_refs = 0;
    LONG m_value = 0;
};

class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is static; a client's reference holds the server like a
    // lock does.
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&g_serverLocks)) + 1; }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(InterlockedDecrement(&g_serverLocks)) + 1; }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) TestObject(outer);
        if (!object) return E_OUTOFMEMORY;
        IUnknown* inner = object->NonDelegatingUnknown();
        inner->AddRef();
        HRESULT hr = inner->QueryInterface(riid, ppv);
        inner->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock)
            InterlockedIncrement(&g_serverLocks);
        else
            InterlockedDecrement(&g_serverLocks);
        return S_OK;
    }
};

Factory g_factory;

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_VornTestObject) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow(void) { return g_liveObjects == 0 && g_serverLocks == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer(void) {
    return VornRegisterInprocServer(CLSID_VornTestObject, "VORN Test Object",
                                    VornModuleFromAddress(reinterpret_cast<const void*>(&DllRegisterServer)), "Both");
}

STDAPI DllUnregisterServer(void) { return VornUnregisterInprocServer(CLSID_VornTestObject); }
