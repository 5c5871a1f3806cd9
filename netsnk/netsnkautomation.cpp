// IQVNetSnk: the connection list, the refused addresses, the user table and
// the logon and encryption switches. Both tables keep their entries in the
// order of adding and grow to the next power of two; removing never shrinks
// them. Each table operation holds its table's lock for its whole length.
#include <cstdlib>
#include <new>

#include "netsnk/netsnk.h"
#include "netsnk/netsnkconnection.h"
#include "wincrypt.h"

namespace {

// The capacity that holds n entries: the smallest power of two not below n.
LONG GrownCapacity(LONG n) {
    // Starts at one and doubles until n fits: n = 5 goes 1, 2, 4, 8 and gives 8. Any n of one or
    // less, zero and negatives included, gives 1.
    LONG c = 1;
    while (c < n) c *= 2;
    return c;
}

// Makes room for one more entry; FALSE (the table unchanged) when the array
// cannot grow.
template <class T>
BOOL GrowTable(T** ppTable, LONG* pcCapacity, LONG cUsed) {
    // The table already has room, so nothing is reallocated.
    if (cUsed + 1 <= *pcCapacity) return TRUE;
    // This bound keeps cUsed + 1 at or below 0x40000000, so the capacity tops out at 2^30. Without
    // it, the doubling in GrownCapacity could overflow a LONG.
    if (cUsed >= 0x40000000) return FALSE;
    const LONG cNew = GrownCapacity(cUsed + 1);
    // If realloc fails, the old block and capacity are left as they were, so the caller's table
    // stays whole.
    T* pNew = (T*)std::realloc(*ppTable, sizeof(T) * (size_t)cNew);
    if (pNew == NULL) return FALSE;
    *ppTable = pNew;
    *pcCapacity = cNew;
    return TRUE;
}

// Copies by the counted length, so any embedded NULs are copied along with the rest.
BSTR CopyBstr(BSTR bstr) { return SysAllocStringLen(bstr, SysStringLen(bstr)); }

// Exact comparison, code unit by code unit, over the whole counted string.
bool SameName(BSTR a, BSTR b) {
    const UINT n = SysStringLen(a);
    // Lengths are compared first, so "ab" and "ab" followed by a NUL count as different names.
    if (n != SysStringLen(b)) return false;
    for (UINT i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Unlike SameName, this match ignores case and stops at the first NUL, so "Host" and "host" are
// the same address.
bool SameAddress(LPCWSTR a, LPCWSTR b) { return lstrcmpiW(a, b) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Connections

STDMETHODIMP CNetSnk::get_ConnectionCount(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    CAutoSharedLock lock(&m_ListLock);
    *pVal = m_lConnectionCount;
    return S_OK;
}

STDMETHODIMP CNetSnk::get_FirstConnection(IQVNetSnkConnection** pVal) {
    CheckPointer(pVal, E_POINTER);
    // GetFirstConnection has already taken a reference, and the caller now owns it through the
    // interface.
    CNetSnkConnection* p = GetFirstConnection();
    *pVal = p != NULL ? p->Interface() : NULL;
    return S_OK;
}

STDMETHODIMP CNetSnk::get_LastConnection(IQVNetSnkConnection** pVal) {
    CheckPointer(pVal, E_POINTER);
    CNetSnkConnection* p = GetLastConnection();
    *pVal = p != NULL ? p->Interface() : NULL;
    return S_OK;
}

STDMETHODIMP CNetSnk::CloseAll() { return CloseAllConnections(); }

STDMETHODIMP CNetSnk::FindConnection(LONG ID, IQVNetSnkConnection** pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = NULL;
    // Walks by references, not under the list lock. Each next entry is taken before the current
    // one is released, because that release may be the last reference and unlink the entry.
    CNetSnkConnection* p = GetFirstConnection();
    while (p != NULL) {
        // IDs are compared in list order, so the first connection with this ID wins. Its reference
        // goes to the caller. If none matches, the result is NULL and still S_OK.
        if (p->ID() == ID) {
            *pVal = p->Interface();
            return S_OK;
        }
        CNetSnkConnection* pNext = p->GetNextConnection();
        p->Interface()->Release();
        p = pNext;
    }
    return S_OK;
}

STDMETHODIMP CNetSnk::get_ConnectionVersion(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    CAutoSharedLock lock(&m_ListLock);
    *pVal = m_lConnectionVersion;
    return S_OK;
}

STDMETHODIMP CNetSnk::get_LastConnectionID(LONG* pID) {
    CheckPointer(pID, E_POINTER);
    *pID = __atomic_load_n(&m_lLastConnectionID, __ATOMIC_RELAXED);
    return S_OK;
}

STDMETHODIMP CNetSnk::GetFastestQueueDuration(DOUBLE* pValue) {
    CAutoSharedLock lock(&m_ListLock);
    // A lock that cannot be taken and an empty list are both reported before pValue is checked. So
    // a NULL pointer with no clients gives E_FAIL, not E_POINTER.
    if (!lock.IsHeld()) return E_OUTOFMEMORY;
    if (m_pFirstConnection == NULL) return E_FAIL;
    CheckPointer(pValue, E_POINTER);
    bool bHaveValue = false;
    double fastest = 0;
    // The multiplexer asks before every input sample it queues. A queue
    // holds no less than nothing (its media times never run backwards), so
    // the first client with an empty queue, the usual one, ends the walk:
    // the others' queue locks, which their sends hold, are not waited for.
    for (CNetSnkConnection* p = m_pFirstConnection; p != NULL; p = p->m_pNext) {
        double d = 0;
        // A client whose duration cannot be read is skipped. If every client fails, the result is
        // 0 with S_OK.
        if (FAILED(p->GetQueuedDuration(&d))) continue;
        if (!bHaveValue || d < fastest) fastest = d;
        bHaveValue = true;
        // With queues of 0.5, 0.2 and 0, fastest goes 0.5, then 0.2, then 0, and the walk stops
        // there.
        if (fastest <= 0) break;
    }
    *pValue = fastest;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Refused addresses

BOOL CNetSnk::IsAddressRestricted(LPCWSTR pszAddress) {
    // A NULL address is never refused.
    if (pszAddress == NULL) return FALSE;
    CAutoLock lock(&m_csRestrictions);
    for (LONG i = 0; i < m_cRestrictions; i++)
        if (SameAddress(m_restrictions[i], pszAddress)) return TRUE;
    return FALSE;
}

STDMETHODIMP CNetSnk::get_RestrictionCount(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    CAutoLock lock(&m_csRestrictions);
    *pVal = m_cRestrictions;
    return S_OK;
}

STDMETHODIMP CNetSnk::AddRestriction(BSTR Address, LONG* pVal) {
    CheckPointer(Address, E_POINTER);
    CheckPointer(pVal, E_POINTER);
    CAutoLock lock(&m_csRestrictions);
    for (LONG i = 0; i < m_cRestrictions; i++) {
        // Adding an address that is already present, in any case, returns the existing index and
        // adds no entry.
        if (SameAddress(m_restrictions[i], Address)) {
            *pVal = i;
            return S_OK;
        }
    }
    // Growing comes before copying. If the copy then fails, the bigger capacity stays but the
    // count does not change.
    if (!GrowTable(&m_restrictions, &m_cRestrictionCapacity, m_cRestrictions)) return E_OUTOFMEMORY;
    BSTR bstr = CopyBstr(Address);
    if (bstr == NULL) return E_OUTOFMEMORY;
    m_restrictions[m_cRestrictions] = bstr;
    *pVal = m_cRestrictions++;
    return S_OK;
}

STDMETHODIMP CNetSnk::RemoveRestriction(LONG index) {
    CAutoLock lock(&m_csRestrictions);
    if (index < 0 || index >= m_cRestrictions) return DISP_E_BADINDEX;
    SysFreeString(m_restrictions[index]);
    // Later entries shift down one place, which keeps the order of adding. Their indices each drop
    // by one.
    for (LONG i = index + 1; i < m_cRestrictions; i++) m_restrictions[i - 1] = m_restrictions[i];
    m_cRestrictions--;
    return S_OK;
}

STDMETHODIMP CNetSnk::GetRestriction(LONG index, BSTR* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = NULL;
    CAutoLock lock(&m_csRestrictions);
    if (index < 0 || index >= m_cRestrictions) return DISP_E_BADINDEX;
    *pVal = CopyBstr(m_restrictions[index]);
    return *pVal == NULL ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CNetSnk::FindRestriction(BSTR Address, LONG* pVal) {
    CheckPointer(Address, E_POINTER);
    CheckPointer(pVal, E_POINTER);
    CAutoLock lock(&m_csRestrictions);
    *pVal = -1;
    for (LONG i = 0; i < m_cRestrictions; i++) {
        if (SameAddress(m_restrictions[i], Address)) {
            *pVal = i;
            break;
        }
    }
    return S_OK;
}

STDMETHODIMP CNetSnk::RemoveAllRestrictions() {
    CAutoLock lock(&m_csRestrictions);
    // Only the strings are freed; the array and its capacity are kept for later adds.
    for (LONG i = 0; i < m_cRestrictions; i++) SysFreeString(m_restrictions[i]);
    m_cRestrictions = 0;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Switches

STDMETHODIMP CNetSnk::get_RequireLogin(VARIANT_BOOL* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = __atomic_load_n(&m_bRequireLogin, __ATOMIC_RELAXED) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CNetSnk::put_RequireLogin(VARIANT_BOOL newVal) {
    // Any nonzero VARIANT_BOOL counts as true.
    __atomic_store_n(&m_bRequireLogin, newVal != 0 ? TRUE : FALSE, __ATOMIC_RELAXED);
    return S_OK;
}

STDMETHODIMP CNetSnk::get_UseEncryption(NetSnk_Encryption* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = __atomic_load_n(&m_useEncryption, __ATOMIC_RELAXED);
    return S_OK;
}

STDMETHODIMP CNetSnk::put_UseEncryption(NetSnk_Encryption newVal) {
    // Only these two values are accepted; anything else leaves the switch unchanged.
    if (newVal != NetSnk_Encryption_None && newVal != NetSnk_Encryption_RC4) return E_INVALIDARG;
    __atomic_store_n(&m_useEncryption, newVal, __ATOMIC_RELAXED);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Users. Passwords are never traced.

STDMETHODIMP CNetSnk::get_UserCount(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    CAutoLock lock(&m_csUsers);
    *pVal = m_cUsers;
    return S_OK;
}

STDMETHODIMP CNetSnk::AddUser(BSTR Username, BSTR Password, LONG* pVal) {
    CheckPointer(Username, E_POINTER);
    CheckPointer(Password, E_POINTER);
    CheckPointer(pVal, E_POINTER);
    CAutoLock lock(&m_csUsers);
    for (LONG i = 0; i < m_cUsers; i++) {
        // A duplicate name is reported by -1 with S_OK, not by an error. The match is exact and
        // case-sensitive.
        if (SameName(m_users[i]->m_bstrName, Username)) {
            *pVal = -1;
            return S_OK;
        }
    }
    if (!GrowTable(&m_users, &m_cUserCapacity, m_cUsers)) return E_OUTOFMEMORY;
    CUser* pUser = new (std::nothrow) CUser;
    if (pUser == NULL) return E_OUTOFMEMORY;
    pUser->m_bstrName = CopyBstr(Username);
    pUser->m_bstrPassword = CopyBstr(Password);
    // Deleting the partly built user frees whichever copy succeeded. Its destructor wipes the
    // password first.
    if (pUser->m_bstrName == NULL || pUser->m_bstrPassword == NULL) {
        delete pUser;
        return E_OUTOFMEMORY;
    }
    m_users[m_cUsers] = pUser;
    *pVal = m_cUsers++;
    return S_OK;
}

STDMETHODIMP CNetSnk::RemoveUser(LONG index) {
    CAutoLock lock(&m_csUsers);
    if (index < 0 || index >= m_cUsers) return DISP_E_BADINDEX;
    // CUser's destructor wipes the password before freeing it. The shift that follows keeps the
    // order of adding.
    delete m_users[index];
    for (LONG i = index + 1; i < m_cUsers; i++) m_users[i - 1] = m_users[i];
    m_cUsers--;
    return S_OK;
}

STDMETHODIMP CNetSnk::GetUsername(LONG index, BSTR* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = NULL;
    CAutoLock lock(&m_csUsers);
    if (index < 0 || index >= m_cUsers) return DISP_E_BADINDEX;
    *pVal = CopyBstr(m_users[index]->m_bstrName);
    return *pVal == NULL ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CNetSnk::GetPassword(LONG index, BSTR* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = NULL;
    CAutoLock lock(&m_csUsers);
    if (index < 0 || index >= m_cUsers) return DISP_E_BADINDEX;
    *pVal = CopyBstr(m_users[index]->m_bstrPassword);
    return *pVal == NULL ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CNetSnk::SetPassword(LONG index, BSTR newVal) {
    CheckPointer(newVal, E_POINTER);
    CAutoLock lock(&m_csUsers);
    if (index < 0 || index >= m_cUsers) return DISP_E_BADINDEX;
    // The new copy is made first, so if it fails the old password stays in place.
    BSTR bstr = CopyBstr(newVal);
    if (bstr == NULL) return E_OUTOFMEMORY;
    // The old password must not linger in freed memory.
    BSTR bstrOld = m_users[index]->m_bstrPassword;
    if (bstrOld != NULL) SecureZeroMemory(bstrOld, SysStringByteLen(bstrOld));
    SysFreeString(bstrOld);
    m_users[index]->m_bstrPassword = bstr;
    return S_OK;
}

STDMETHODIMP CNetSnk::FindUser(BSTR Username, LONG* pVal) {
    CheckPointer(Username, E_POINTER);
    CheckPointer(pVal, E_POINTER);
    CAutoLock lock(&m_csUsers);
    *pVal = -1;
    for (LONG i = 0; i < m_cUsers; i++) {
        if (SameName(m_users[i]->m_bstrName, Username)) {
            *pVal = i;
            break;
        }
    }
    return S_OK;
}

STDMETHODIMP CNetSnk::RemoveAllUsers() {
    CAutoLock lock(&m_csUsers);
    // Each destructor wipes its password. The array and its capacity are kept.
    for (LONG i = 0; i < m_cUsers; i++) delete m_users[i];
    m_cUsers = 0;
    return S_OK;
}

BSTR CNetSnk::FindUserPassword(LPCWSTR pszName) {
    // A NULL name is treated as empty, so it matches a user whose name is empty or NULL.
    if (pszName == NULL) pszName = u"";
    CAutoLock lock(&m_csUsers);
    for (LONG i = 0; i < m_cUsers; i++) {
        const WCHAR* pszUser = m_users[i]->m_bstrName != NULL ? m_users[i]->m_bstrName : u"";
        UINT k = 0;
        while (pszUser[k] != 0 && pszUser[k] == pszName[k]) k++;
        // The names match only if both end at the same k. For user "bob", "bo" stops at k = 2 (b
        // against NUL) and "bobby" stops at k = 3 (NUL against b), so neither matches.
        if (pszUser[k] != pszName[k]) continue;
        const BSTR bstrPassword = m_users[i]->m_bstrPassword;
        // The copy is made while the user lock is still held, so RemoveUser or SetPassword cannot
        // free the password mid-copy.
        return SysAllocStringLen(bstrPassword, SysStringLen(bstrPassword));
    }
    return NULL;
}
