// The asynchronous file source: its media type from the caller, the
// extension or the check bytes; its reads through IAsyncReader with the one
// end-of-file rule; and its connection to pulling pins only.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "registry.h"
#include "tests/platform/dshow/runtime/testfilters.h"
#include "tests/support/testsupport.h"

namespace {

using namespace dshowrt;

// kSubZ and kSubY are two stream subtypes that the type cases register check bytes or an extension
// for; which of them the output pin offers shows which registry entry the source used.
const GUID kSubZ = {0x6d2e8f30, 0x7a1b, 0x4c2d, {0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0x09, 0x01}};
const GUID kSubY = {0x6d2e8f30, 0x7a1b, 0x4c2d, {0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0x09, 0x02}};
// The result expected from a read that starts at or beyond the end of the file, as opposed to
// S_FALSE for a read that starts inside it and only runs past the end.
const HRESULT kEndOfFile = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

// Gives the braced registry form of a GUID; 39 characters are the 38 of the braced text plus the
// terminator StringFromGUID2 writes.
std::u16string GuidText(REFGUID guid) {
    OLECHAR text[39];
    StringFromGUID2(guid, text, 39);
    return text;
}

// Creates or opens the key under HKEY_CLASSES_ROOT and stores a REG_SZ value; the byte count
// includes the terminating null, so "abc" is stored as (3 + 1) * sizeof(WCHAR) bytes.
void SetString(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(hkey, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(hkey);
}

// Removes every registered media type so each test, and each table case, starts with nothing
// registered; the tree delete clears subkeys and values, the second call removes the emptied root
// key, and both results are ignored because the key is often absent.
void ClearMediaTypes() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Media Type");
    RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Media Type");
}

// The key that holds check-byte entries for a stream subtype: Media
// Type\{MEDIATYPE_Stream}\{subtype}.
std::u16string CheckBytesKey(const GUID& subtype) {
    return u"Media Type\\" + GuidText(MEDIATYPE_Stream) + u"\\" + GuidText(subtype);
}

// Each test gets a fresh async file source, with the media type registry cleared before and after,
// so registrations made by one test cannot steer another test's type detection.
class AsyncFileSource : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ClearMediaTypes();
        // m_source is the IFileSourceFilter side of the same object; tests load files through it
        // and look for pins through m_filter.
        ASSERT_EQ(Create(CLSID_AsyncReader, &m_filter), S_OK);
        ASSERT_EQ(m_filter.As(&m_source), S_OK);
    }
    void TearDown() override {
        // The interfaces are released before the registry is cleared and the runtime is torn down.
        m_source.Reset();
        m_filter.Reset();
        ClearMediaTypes();
        RuntimeTest::TearDown();
    }
    // Writes the bytes into the test's temporary directory and returns the path, ready for Load.
    std::string MakeFile(const std::string& name, const std::vector<BYTE>& bytes) {
        const std::string path = m_dir / name;
        WriteWholeFile(path, bytes);
        return path;
    }
    // A null type by default, so the source has to work out the type itself.
    HRESULT Load(const std::string& path, const AM_MEDIA_TYPE* pmt = nullptr) {
        return m_source->Load(U16(path).c_str(), pmt);
    }
    // The type the output pin offers.
    CMediaType Offered() {
        CMediaType mt;
        ComPtr<IPin> pin = FindPin(m_filter.Get(), PINDIR_OUTPUT);
        EXPECT_TRUE(pin);
        // With no pin an empty CMediaType is returned, so the callers' majortype and subtype
        // checks fail instead of dereferencing null.
        if (!pin) return mt;
        ComPtr<IEnumMediaTypes> types;
        EXPECT_EQ(pin->EnumMediaTypes(types.Out()), S_OK);
        AM_MEDIA_TYPE* pmt = nullptr;
        // Only the first type in the enumeration is read.
        EXPECT_EQ(types->Next(1, &pmt, nullptr), S_OK);
        // The offered type is copied into mt before DeleteMediaType frees the enumerator's copy.
        if (pmt) mt = *pmt;
        DeleteMediaType(pmt);
        return mt;
    }
    // IAsyncReader comes from the output pin, not the filter, so this returns null, after a failed
    // expectation, until a file has been loaded.
    ComPtr<IAsyncReader> Reader() {
        ComPtr<IAsyncReader> reader;
        ComPtr<IPin> pin = FindPin(m_filter.Get(), PINDIR_OUTPUT);
        EXPECT_TRUE(pin);
        if (pin) {
            EXPECT_EQ(pin.As(&reader), S_OK);
        }
        return reader;
    }

    // Temporary directory for the files the tests load.
    vorn::test::TempDir m_dir;
    ComPtr<IBaseFilter> m_filter;
    ComPtr<IFileSourceFilter> m_source;
};

TEST_F(AsyncFileSource, HasItsOutputPinOnlyOnceAFileIsLoaded) {
    EXPECT_FALSE(FindPin(m_filter.Get(), PINDIR_OUTPUT));
    // Seeded with a non-null value so the test shows that a failing GetCurFile resets the name to
    // null.
    LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(m_source->GetCurFile(&name, nullptr), E_FAIL);
    EXPECT_EQ(name, nullptr);

    // A missing file maps to ERROR_FILE_NOT_FOUND and a directory to ERROR_ACCESS_DENIED, while an
    // empty name and a null name are rejected as arguments; none of these failed loads creates the
    // output pin.
    EXPECT_EQ(Load(m_dir / "missing.bin"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Load(m_dir.path()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(m_source->Load(u"", nullptr), E_INVALIDARG);
    EXPECT_EQ(m_source->Load(nullptr, nullptr), E_POINTER);
    EXPECT_FALSE(FindPin(m_filter.Get(), PINDIR_OUTPUT));

    const std::string path = MakeFile("data.bin", Pattern(10, 1));
    ASSERT_EQ(Load(path), S_OK);
    ComPtr<IPin> pin = FindPin(m_filter.Get(), PINDIR_OUTPUT);
    ASSERT_TRUE(pin);
    LPWSTR id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), S_OK);
    // The output pin's id is "Output"; the string comes from the task allocator and is freed with
    // CoTaskMemFree.
    EXPECT_EQ(std::u16string(id), u"Output");
    CoTaskMemFree(id);
    AM_MEDIA_TYPE mt;
    // With no type given at load, GetCurFile still reports MEDIATYPE_Stream; the filled type's
    // blocks are released with FreeMediaType and the name with CoTaskMemFree.
    ASSERT_EQ(m_source->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(std::u16string(name), U16(path));
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    CoTaskMemFree(name);
    FreeMediaType(mt);
}

TEST_F(AsyncFileSource, WindowsPathsNameThePrefixDrive) {
    // A DOS path such as c:\source.bin is resolved to the prefix's drive_c directory; Length
    // giving 100 for both total and available shows that the 100-byte file written there is the
    // one opened.
    const std::string drive = vorn::test::TestPrefix() + "/drive_c";
    std::filesystem::create_directories(drive);
    WriteWholeFile(drive + "/source.bin", Pattern(100, 2));
    ASSERT_EQ(m_source->Load(u"c:\\source.bin", nullptr), S_OK);
    LONGLONG total = 0, available = 0;
    ASSERT_EQ(Reader()->Length(&total, &available), S_OK);
    EXPECT_EQ(total, 100);
    EXPECT_EQ(available, 100);
}

// One type-detection case: the file to load, the check-byte strings for each subtype, whether the
// .zzt extension entry exists, and the subtype the output pin must then offer, GUID_NULL when
// nothing matched.
struct TypeCase {
    const char* name;
    std::string fileName;
    std::vector<BYTE> content;
    // Values under Media Type\{Stream}\{kSubZ}, then under ...\{kSubY}.
    std::vector<std::u16string> checkZ;
    std::vector<std::u16string> checkY;
    bool extensionEntry;  // ".zzt" names MEDIATYPE_Stream / kSubY
    GUID expected;
};

std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

TEST_F(AsyncFileSource, FindsTheTypeByExtensionThenCheckBytes) {
    // The content is 13 bytes long, and the offsets in the cases count against that length: "12,4"
    // runs past the end, "-20" lands before byte 0, and "-2,2" covers the last two bytes.
    const std::vector<BYTE> zksf = Bytes("ZKSF\x01\x02 tail\xBE\xEF");
    // Each entry is one or more offset,length,mask,value groups, where an empty mask compares all
    // bits and every group in the string must match. Separate values under one key are
    // alternatives, so any one matching is enough. Malformed, empty, zero-length or out-of-range
    // entries match nothing, leave the subtype at GUID_NULL and still let Load succeed. A
    // registered extension is used before check bytes, only the file's own extension counts and
    // not a directory's, and extension case is ignored.
    const TypeCase cases[] = {
        {"CheckBytes", "a.bin", zksf, {u"0,4,,5a4b5346"}, {}, false, kSubZ},
        {"CheckBytesUpperCaseHex", "a.bin", zksf, {u"0,4,,5A4B5346"}, {}, false, kSubZ},
        {"OtherBytes", "a.bin", Bytes("ZKSG...."), {u"0,4,,5a4b5346"}, {}, false, GUID_NULL},
        {"Mask", "a.bin", zksf, {u"0,4,FFFF0000,5a4b0000"}, {}, false, kSubZ},
        {"AllQuadruplesMustMatch", "a.bin", zksf, {u"0,2,,5a4b,4,2,,0102"}, {}, false, kSubZ},
        {"OneQuadrupleFails", "a.bin", zksf, {u"0,2,,5a4b,4,2,,0103"}, {}, false, GUID_NULL},
        {"FromTheEnd", "a.bin", zksf, {u"-2,2,,beef"}, {}, false, kSubZ},
        {"SecondAlternative", "a.bin", zksf, {u"0,1,,00", u"1,1,,4b"}, {}, false, kSubZ},
        {"SpacesAroundFields", "a.bin", zksf, {u" 0 , 4 , , 5a4b5346 "}, {}, false, kSubZ},
        {"PastTheEnd", "a.bin", zksf, {u"12,4,,00000000"}, {}, false, GUID_NULL},
        {"BeforeTheStart", "a.bin", zksf, {u"-20,1,,5a"}, {}, false, GUID_NULL},
        {"OddDigits", "a.bin", zksf, {u"0,4,,5a4b534"}, {}, false, GUID_NULL},
        {"ShortMask", "a.bin", zksf, {u"0,4,FF,5a4b5346"}, {}, false, GUID_NULL},
        {"Incomplete", "a.bin", zksf, {u"0,4"}, {}, false, GUID_NULL},
        {"NotANumber", "a.bin", zksf, {u"x,4,,5a4b5346"}, {}, false, GUID_NULL},
        {"ZeroLength", "a.bin", zksf, {u"0,0,,"}, {}, false, GUID_NULL},
        {"HugeLength", "a.bin", zksf, {u"0,999999999,,5a"}, {}, false, GUID_NULL},
        {"Empty", "a.bin", zksf, {u""}, {}, false, GUID_NULL},
        {"EmptyFile", "a.bin", {}, {u"0,4,,5a4b5346"}, {}, false, GUID_NULL},
        {"FirstMatchingSubtype", "a.bin", zksf, {u"0,1,,00"}, {u"0,1,,5a"}, false, kSubY},
        {"ExtensionBeforeCheckBytes", "a.zzt", zksf, {u"0,4,,5a4b5346"}, {}, true, kSubY},
        {"ExtensionCaseIgnored", "a.ZZT", zksf, {}, {}, true, kSubY},
        {"OnlyTheLastComponentsExtension", "dir.zzt/a", zksf, {}, {}, true, GUID_NULL},
    };
    // Every case starts from a cleared registry and a filter of its own.
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearMediaTypes();
        // Values are named "0", "1", and so on, one per alternative, in table order.
        for (size_t i = 0; i < c.checkZ.size(); i++)
            SetString(CheckBytesKey(kSubZ), U16(std::to_string(i)), c.checkZ[i]);
        for (size_t i = 0; i < c.checkY.size(); i++)
            SetString(CheckBytesKey(kSubY), U16(std::to_string(i)), c.checkY[i]);
        // Only kSubZ's key is given a Source Filter value; FirstMatchingSubtype still expects
        // kSubY, whose key has none.
        if (!c.checkZ.empty()) SetString(CheckBytesKey(kSubZ), u"Source Filter", GuidText(CLSID_AsyncReader));
        if (c.extensionEntry) {
            SetString(u"Media Type\\Extensions\\.zzt", u"Media Type", GuidText(MEDIATYPE_Stream));
            SetString(u"Media Type\\Extensions\\.zzt", u"Subtype", GuidText(kSubY));
        }
        // Creates the parent directory so a name such as dir.zzt/a can be written.
        std::filesystem::create_directories(std::filesystem::path(m_dir / c.fileName).parent_path());
        ComPtr<IFileSourceFilter> source;
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(Create(CLSID_AsyncReader, &filter), S_OK);
        ASSERT_EQ(filter.As(&source), S_OK);
        ASSERT_EQ(source->Load(U16(MakeFile(c.fileName, c.content)).c_str(), nullptr), S_OK);
        // Assigning to m_filter lets Offered and TearDown work on this case's filter; the filter
        // it held before is released here.
        m_filter = std::move(filter);
        const CMediaType offered = Offered();
        EXPECT_EQ(offered.majortype, MEDIATYPE_Stream);
        EXPECT_EQ(offered.subtype, c.expected);
    }
}

// A check-byte entry that the file matches is registered, yet the type handed to Load is the one
// the output pin offers.
TEST_F(AsyncFileSource, TheCallersTypeWins) {
    SetString(CheckBytesKey(kSubZ), u"0", u"0,4,,5a4b5346");
    CMediaType given(&MEDIATYPE_Video);
    given.SetSubtype(&MEDIASUBTYPE_H264);
    ASSERT_EQ(Load(MakeFile("a.bin", Bytes("ZKSF")), &given), S_OK);
    const CMediaType offered = Offered();
    EXPECT_EQ(offered.majortype, MEDIATYPE_Video);
    EXPECT_EQ(offered.subtype, MEDIASUBTYPE_H264);
}

// One read: the position and length asked for, the HRESULT expected, and how many bytes must be
// delivered.
struct ReadCase {
    const char* name;
    LONGLONG position;
    LONG length;
    HRESULT hr;
    LONG got;
};

constexpr LONG kFileSize = 10000;

// The end-of-file rule shared by SyncRead, SyncReadAligned and Request. A read wholly inside the
// file gives S_OK. One that starts inside and runs past gives S_FALSE with only the bytes up to
// the end: 9990 + 100 delivers 10. One that starts at or beyond the end gives the end-of-file
// error and nothing. A zero-length read gives S_OK, even at the end.
const ReadCase kReads[] = {
    {"Inside", 0, 100, S_OK, 100},
    {"UpToTheEnd", kFileSize - 10, 10, S_OK, 10},
    {"PastTheEnd", kFileSize - 10, 100, S_FALSE, 10},
    {"AtTheEnd", kFileSize, 1, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), 0},
    {"BeyondTheEnd", 2 * kFileSize, 1, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), 0},
    {"ZeroLength", 5000, 0, S_OK, 0},
    {"ZeroLengthAtTheEnd", kFileSize, 0, S_OK, 0},
};

TEST_F(AsyncFileSource, SyncReadFollowsTheEndOfFileRule) {
    const std::vector<BYTE> data = Pattern(kFileSize, 3);
    ASSERT_EQ(Load(MakeFile("reads.bin", data)), S_OK);
    ComPtr<IAsyncReader> reader = Reader();
    ASSERT_TRUE(reader);
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        // The buffer has 16 extra bytes, and every byte starts as 0xCD; the second loop shows
        // nothing past `got` was written, neither after a short read nor for a zero-length one.
        std::vector<BYTE> buffer(size_t(c.length) + 16, 0xCD);
        EXPECT_EQ(reader->SyncRead(c.position, c.length, buffer.data()), c.hr);
        for (LONG i = 0; i < c.got; i++) ASSERT_EQ(buffer[i], data[size_t(c.position + i)]) << i;
        for (size_t i = size_t(c.got); i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0xCD) << i;
    }
    BYTE byte;
    // A negative position and a negative length are both refused as arguments.
    EXPECT_EQ(reader->SyncRead(-1, 1, &byte), E_INVALIDARG);
    EXPECT_EQ(reader->SyncRead(0, -1, &byte), E_INVALIDARG);
}

// Small reads come from a read-ahead block of the file: reads that start in
// it, end in the next one, go back, or are larger than it all give the
// file's bytes, and a file that grows after a read at its end gives the new
// bytes (the block never remembers an end).
TEST_F(AsyncFileSource, ReadsAcrossTheReadAheadBlocksAndOfAGrowingFile) {
    // The steps are placed around multiples of this size, so they start inside one read-ahead
    // block and end in the next.
    constexpr LONG kBlock = 256 * 1024;
    // Three blocks plus 777 bytes, so the last step, 777 bytes at 3 * kBlock, ends exactly at the
    // end of the file and still gives S_OK.
    std::vector<BYTE> data = Pattern(3 * kBlock + 777, 5);
    const std::string path = MakeFile("blocks.bin", data);
    ASSERT_EQ(Load(path), S_OK);
    ComPtr<IAsyncReader> reader = Reader();
    ASSERT_TRUE(reader);
    struct Step {
        LONGLONG position;
        LONG length;
    };
    // Steps in order: two sequential small reads, one crossing the first boundary, one inside the
    // second block, one going back near the start, the last byte of the first block, one larger
    // than a block, one crossing the second boundary, and the exact tail.
    const Step steps[] = {{0, 8192},       {8192, 8192},     {kBlock - 100, 300},  {kBlock + 200, 50}, {100, 10},
                          {kBlock - 1, 1}, {5, kBlock + 10}, {2 * kBlock - 8, 16}, {3 * kBlock, 777}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.position) + "+" + std::to_string(s.length));
        std::vector<BYTE> buffer(size_t(s.length));
        ASSERT_EQ(reader->SyncRead(s.position, s.length, buffer.data()), S_OK);
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + s.position));
    }

    const LONGLONG end = LONGLONG(data.size());
    std::vector<BYTE> buffer(200, 0);
    // These reads at the old end must not leave the source believing the file ends there.
    EXPECT_EQ(reader->SyncRead(end - 10, 100, buffer.data()), S_FALSE);
    EXPECT_EQ(reader->SyncRead(end, 100, buffer.data()), kEndOfFile);
    const std::vector<BYTE> more = Pattern(1000, 6);
    {
        // The bytes are appended through a separate stream while the source has the file open;
        // closing the stream at the end of the block writes them out before the next read.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(more.data()), std::streamsize(more.size()));
    }
    data.insert(data.end(), more.begin(), more.end());
    // The same region near the old end, now 200 bytes, lies wholly inside the grown file, so S_OK
    // comes back together with the appended bytes.
    ASSERT_EQ(reader->SyncRead(end - 10, 200, buffer.data()), S_OK);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + (end - 10)));
}

// Sample-based reads use an allocator from the reader. Two 256-byte buffers cover the largest
// length in kReads, which is 100, and the two samples some tests queue at once.
class SampleReads : public AsyncFileSource {
protected:
    void SetUp() override {
        AsyncFileSource::SetUp();
        m_data = Pattern(kFileSize, 4);
        ASSERT_EQ(Load(MakeFile("reads.bin", m_data)), S_OK);
        m_reader = Reader();
        ASSERT_TRUE(m_reader);
        ALLOCATOR_PROPERTIES request = {2, 256, 0, 0};
        // A null preferred allocator leaves the choice of allocator to the reader; Commit must
        // come before GetBuffer can hand out samples.
        ASSERT_EQ(m_reader->RequestAllocator(nullptr, &request, m_alloc.Out()), S_OK);
        ASSERT_EQ(m_alloc->Commit(), S_OK);
    }
    void TearDown() override {
        if (m_alloc) m_alloc->Decommit();
        m_alloc.Reset();
        m_reader.Reset();
        AsyncFileSource::TearDown();
    }
    // Describes the read in the sample's time stamps, byte positions times UNITS: position 9990
    // with length 100 becomes start 9990 * UNITS and stop 10090 * UNITS. AM_GBF_NOWAIT makes
    // GetBuffer fail rather than block when both buffers are out.
    ComPtr<IMediaSample> Sample(LONGLONG position, LONG length) {
        ComPtr<IMediaSample> sample;
        EXPECT_EQ(m_alloc->GetBuffer(sample.Out(), nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
        if (sample) {
            // The whole buffer is filled with 0xCD before the read.
            std::memset(Data(sample.Get()), 0xCD, size_t(sample->GetSize()));
            REFERENCE_TIME start = position * UNITS, stop = (position + length) * UNITS;
            sample->SetTime(&start, &stop);
        }
        return sample;
    }
    static BYTE* Data(IMediaSample* sample) {
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        return p;
    }
    // After a read, the actual data length is the delivered count and the stop time is trimmed to
    // position + got, so the 10-byte short read at 9990 ends at 10000 * UNITS, not at the
    // requested 10090.
    void ExpectRead(IMediaSample* sample, const ReadCase& c) {
        EXPECT_EQ(sample->GetActualDataLength(), c.got);
        REFERENCE_TIME start = 0, stop = 0;
        ASSERT_EQ(sample->GetTime(&start, &stop), S_OK);
        EXPECT_EQ(start, c.position * UNITS);
        EXPECT_EQ(stop, (c.position + c.got) * UNITS);
        const BYTE* p = Data(sample);
        for (LONG i = 0; i < c.got; i++) ASSERT_EQ(p[i], m_data[size_t(c.position + i)]) << i;
    }

    std::vector<BYTE> m_data;
    ComPtr<IAsyncReader> m_reader;
    ComPtr<IMemAllocator> m_alloc;
};

TEST_F(SampleReads, SyncReadAlignedFollowsTheEndOfFileRule) {
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        ComPtr<IMediaSample> sample = Sample(c.position, c.length);
        ASSERT_TRUE(sample);
        EXPECT_EQ(m_reader->SyncReadAligned(sample.Get()), c.hr);
        ExpectRead(sample.Get(), c);
    }
}

TEST_F(SampleReads, RequestsCompleteInOrderByTheSameRule) {
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        ComPtr<IMediaSample> sample = Sample(c.position, c.length);
        ASSERT_TRUE(sample);
        IMediaSample* done = nullptr;
        DWORD_PTR user = 0;
        // A read that starts at or beyond the end is refused by Request itself, so no sample comes
        // back from a zero time-out wait.
        if (c.hr == kEndOfFile) {
            // Refused at once: nothing is queued.
            EXPECT_EQ(m_reader->Request(sample.Get(), 7), kEndOfFile);
            EXPECT_EQ(m_reader->WaitForNext(0, &done, &user), VFW_E_TIMEOUT);
            EXPECT_EQ(done, nullptr);
            continue;
        }
        ASSERT_EQ(m_reader->Request(sample.Get(), 7), S_OK);
        // The S_FALSE of a short read comes from WaitForNext, together with the sample and the
        // user value 7 given to Request.
        EXPECT_EQ(m_reader->WaitForNext(5000, &done, &user), c.hr);
        EXPECT_EQ(done, sample.Get());
        EXPECT_EQ(user, 7u);
        ExpectRead(sample.Get(), c);
    }

    // Two requests queued one after the other complete in the order they were made, told apart by
    // their user values; the third wait times out after 10 ms because the queue is empty.
    ComPtr<IMediaSample> first = Sample(0, 10), second = Sample(10, 10);
    ASSERT_EQ(m_reader->Request(first.Get(), 1), S_OK);
    ASSERT_EQ(m_reader->Request(second.Get(), 2), S_OK);
    IMediaSample* done = nullptr;
    DWORD_PTR user = 0;
    EXPECT_EQ(m_reader->WaitForNext(5000, &done, &user), S_OK);
    EXPECT_EQ(user, 1u);
    EXPECT_EQ(m_reader->WaitForNext(5000, &done, &user), S_OK);
    EXPECT_EQ(user, 2u);
    EXPECT_EQ(m_reader->WaitForNext(10, &done, &user), VFW_E_TIMEOUT);
}

TEST_F(SampleReads, RefusesBadSamples) {
    ComPtr<IMediaSample> sample = Sample(0, 10);
    ASSERT_TRUE(sample);
    EXPECT_EQ(m_reader->Request(nullptr, 0), E_POINTER);
    // Clearing the times leaves nothing to read by, so both Request and SyncReadAligned refuse the
    // sample.
    sample->SetTime(nullptr, nullptr);
    EXPECT_EQ(m_reader->Request(sample.Get(), 0), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(m_reader->SyncReadAligned(sample.Get()), VFW_E_SAMPLE_TIME_NOT_SET);
    // Then a stop before the start, a negative start, and a range one byte longer than the
    // sample's buffer; none of them is queued, as the last zero-time-out wait shows.
    REFERENCE_TIME start = 20 * UNITS, stop = 10 * UNITS;
    sample->SetTime(&start, &stop);
    EXPECT_EQ(m_reader->Request(sample.Get(), 0), E_INVALIDARG);
    start = -UNITS;
    stop = 10 * UNITS;
    sample->SetTime(&start, &stop);
    EXPECT_EQ(m_reader->Request(sample.Get(), 0), E_INVALIDARG);
    start = 0;
    stop = REFERENCE_TIME(sample->GetSize() + 1) * UNITS;
    sample->SetTime(&start, &stop);
    EXPECT_EQ(m_reader->Request(sample.Get(), 0), VFW_E_BUFFER_OVERFLOW);
    IMediaSample* done = nullptr;
    DWORD_PTR user = 0;
    EXPECT_EQ(m_reader->WaitForNext(0, &done, &user), VFW_E_TIMEOUT);
}

TEST_F(SampleReads, FlushRefusesRequestsAndHandsBackWhatIsQueued) {
    ComPtr<IMediaSample> queued = Sample(0, 10), refused = Sample(10, 10);
    ASSERT_EQ(m_reader->Request(queued.Get(), 1), S_OK);
    // BeginFlush comes while the first request is still queued.
    ASSERT_EQ(m_reader->BeginFlush(), S_OK);
    EXPECT_EQ(m_reader->Request(refused.Get(), 2), VFW_E_WRONG_STATE);
    IMediaSample* done = nullptr;
    DWORD_PTR user = 0;
    // The queued sample is handed back with VFW_E_WRONG_STATE instead of being read.
    EXPECT_EQ(m_reader->WaitForNext(INFINITE, &done, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(done, queued.Get());
    // Nothing left: no wait, even with an infinite time-out.
    EXPECT_EQ(m_reader->WaitForNext(INFINITE, &done, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(done, nullptr);
    // After EndFlush requests are taken again, including the one refused during the flush.
    ASSERT_EQ(m_reader->EndFlush(), S_OK);
    EXPECT_EQ(m_reader->Request(refused.Get(), 2), S_OK);
    EXPECT_EQ(m_reader->WaitForNext(5000, &done, &user), S_OK);
    EXPECT_EQ(user, 2u);
}

TEST_F(AsyncFileSource, ConnectsOnlyToAPinThatPulls) {
    ASSERT_EQ(Load(MakeFile("a.bin", Pattern(64, 5))), S_OK);
    ComPtr<IPin> output = FindPin(m_filter.Get(), PINDIR_OUTPUT);
    ASSERT_TRUE(output);

    ComPtr<PushOnlySink> pushOnly(new PushOnlySink);
    pushOnly->AddRef();
    // A sink that only takes pushed samples is refused with VFW_E_NO_TRANSPORT and stays
    // unconnected.
    EXPECT_EQ(output->Connect(pushOnly->Pin(), nullptr), VFW_E_NO_TRANSPORT);
    EXPECT_FALSE(pushOnly->Pin()->IsConnected());

    ComPtr<PullToPush> puller(new PullToPush);
    puller->AddRef();
    ASSERT_EQ(output->Connect(puller->In(), nullptr), S_OK);
    // The adapter's input got the reader while connecting; Length through it reports the 64-byte
    // file.
    ASSERT_NE(puller->In()->Reader(), nullptr);
    LONGLONG total = 0;
    EXPECT_EQ(puller->In()->Reader()->Length(&total, nullptr), S_OK);
    EXPECT_EQ(total, 64);
    // Loading another file is refused while the output is connected; the connection is then broken
    // on both sides.
    EXPECT_EQ(Load(MakeFile("b.bin", Pattern(8, 6))), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(output->Disconnect(), S_OK);
    EXPECT_EQ(puller->In()->Disconnect(), S_OK);
}

}  // namespace
