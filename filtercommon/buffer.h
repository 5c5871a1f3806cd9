// CBuffer: a CBaseBuffer on the run-time library's heap (free/realloc), which
// may also own one object that goes with the buffer's contents.
#pragma once

#include "filtercommon/basebuffer.h"

// Base of an object that a CBuffer owns through m_pOwnedObject; the buffer
// deletes it through this virtual destructor when it is cleared.
class COwnedObject {
public:
    virtual ~COwnedObject() = default;
};

class CBuffer : public CBaseBuffer {
public:
    CBuffer();
    ~CBuffer() override;
    // Frees the block, then deletes the owned object.
    void Clear() override;

    // Replaces the contents with cb bytes from pSource, or cb zero bytes when
    // pSource is NULL.
    HRESULT Assign(const void* pSource, LONG cb);

    COwnedObject* m_pOwnedObject;
};
