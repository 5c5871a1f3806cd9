// Named file mappings: shared by name, zero-filled views, freed with the last
// handle or view.
#include <unistd.h>

#include <cstring>

#include "tests/platform/kernel/kerneltest.h"

using namespace vorn::test;

namespace {

// A mapping with no file behind it (INVALID_HANDLE_VALUE); a null name gives an unnamed one.
UniqueHandle NewMapping(const char* name, DWORD size = 8, DWORD protect = PAGE_READWRITE) {
    return UniqueHandle(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, name));
}

TEST(FileMappings, ViewsAreZeroFilledAndPageAligned) {
    UniqueHandle m = NewMapping(nullptr, 10000);
    ASSERT_TRUE(m);
    // A size of 0 maps the whole mapping.
    auto* p = static_cast<unsigned char*>(MapViewOfFile(m.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0) << i;
    // A second view shows the same bytes at another address.
    auto* q = static_cast<unsigned char*>(MapViewOfFile(m.get(), FILE_MAP_READ, 0, 0, 8));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(p, q);
    p[3] = 0x5A;
    EXPECT_EQ(q[3], 0x5A);
    EXPECT_TRUE(UnmapViewOfFile(p));
    EXPECT_TRUE(UnmapViewOfFile(q));
    // A second unmap of the same view fails with ERROR_INVALID_ADDRESS.
    EXPECT_FALSE(UnmapViewOfFile(q));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST(FileMappings, NamedMappingIsSharedByName) {
    // The preset 12345 shows that a successful create sets ERROR_SUCCESS rather than leaving the
    // old value.
    SetLastError(12345);
    UniqueHandle a = NewMapping("vorn-test-map");
    ASSERT_TRUE(a);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* pa = static_cast<uint32_t*>(MapViewOfFile(a.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    pa[0] = 0xDEADBEEF;
    UniqueHandle b = NewMapping("vorn-test-map", 4096);  // the size of an existing mapping is kept
    ASSERT_TRUE(b);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The wide-name open reaches the mapping created under the narrow name.
    UniqueHandle c(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"vorn-test-map"));
    ASSERT_TRUE(c);
    for (HANDLE h : {b.get(), c.get()}) {
        auto* p = static_cast<uint32_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0xDEADBEEFu);
        EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 9), nullptr);  // beyond the 8 bytes
        UnmapViewOfFile(p);
    }
    UnmapViewOfFile(pa);
}

TEST(FileMappings, MappingLivesWhileAHandleOrAViewHoldsIt) {
    // A raw handle, so it can be closed while the view stays mapped.
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, "vorn-test-life");
    auto* p = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    std::strcpy(p, "alive");
    CloseHandle(h);
    UniqueHandle again(OpenFileMappingA(FILE_MAP_READ, FALSE, "vorn-test-life"));
    ASSERT_TRUE(again);  // the view keeps it
    // Dropping the reopened handle leaves the view as the only holder; unmapping it frees the
    // mapping, and the name is gone.
    again = UniqueHandle();
    EXPECT_TRUE(UnmapViewOfFile(p));
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "vorn-test-life"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A new mapping under the old name is fresh and zero-filled, without the earlier "alive"
    // bytes.
    UniqueHandle fresh = NewMapping("vorn-test-life");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* q = static_cast<char*>(MapViewOfFile(fresh.get(), FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(q[0], 0);
    UnmapViewOfFile(q);
}

TEST(FileMappings, BadRequestsFail) {
    UniqueHandle readOnly = NewMapping(nullptr, 8, PAGE_READONLY);
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(MapViewOfFile(readOnly.get(), FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    UniqueHandle m = NewMapping(nullptr, 200000);
    EXPECT_EQ(MapViewOfFile(m.get(), FILE_MAP_READ, 0, 4096, 0), nullptr);  // not on the 64 KiB grid
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An offset of 65536 is on the grid and maps the rest of the 200000 bytes.
    void* tail = MapViewOfFile(m.get(), FILE_MAP_READ, 0, 65536, 0);
    EXPECT_NE(tail, nullptr);
    UnmapViewOfFile(tail);

    struct Case {
        HANDLE file;
        DWORD protect, size;
        DWORD error;
    };
    UniqueHandle event = NewEvent(true, false);
    // A zero size without a file, PAGE_NOACCESS protection, and an event handle in place of a
    // file.
    const Case cases[] = {
        {INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, ERROR_INVALID_PARAMETER},
        {INVALID_HANDLE_VALUE, PAGE_NOACCESS, 8, ERROR_INVALID_PARAMETER},
        {event.get(), PAGE_READWRITE, 8, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, 0, c.size, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "vorn-test-none"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // An event handle is not a mapping, so mapping it fails with ERROR_INVALID_HANDLE.
    EXPECT_EQ(MapViewOfFile(event.get(), FILE_MAP_READ, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
