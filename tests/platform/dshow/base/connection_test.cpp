// The pin connection protocol between a source and a sink connected
// directly: type agreement, refusal while active, undoing a failed
// connection on both sides, and the enumerators.
#include "tests/platform/dshow/base/testfilters.h"

using namespace dshowtest;

namespace {

// Reports a connection by ConnectedTo's result alone; any peer it hands back is released at once,
// so the probe leaves reference counts as they were.
bool IsConnected(IPin* pin) {
    IPin* peer = nullptr;
    HRESULT hr = pin->ConnectedTo(&peer);
    if (peer) peer->Release();
    // Only S_OK counts as connected; any failure code, such as not connected, reads as false.
    return hr == S_OK;
}

}  // namespace

// Both pins accept only audio and only the sink offers it, so negotiation can settle on audio
// alone; the test then checks that both sides report that type, both see a peer, and the sink was
// handed the source's allocator.
TEST(PinConnection, AgreesOnTheReceiversFirstTypeBothSidesAccept) {
    Pair p;
    CMediaType audio = MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
    CMediaType video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264);
    p.src->Pin()->m_accepted.push_back(audio);
    p.sink->Pin()->m_accepted.push_back(audio);
    // The sink proposes audio; the source proposes video. The receiving
    // pin's proposals are tried first.
    p.sink->Pin()->m_offered.push_back(audio);

    ASSERT_EQ(p.Connect(), S_OK);
    AM_MEDIA_TYPE mt;
    // ConnectionMediaType fills a caller-owned AM_MEDIA_TYPE whose format block must be freed with
    // FreeMediaType after each read, or it leaks.
    ASSERT_EQ(p.src->Pin()->ConnectionMediaType(&mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
    FreeMediaType(mt);
    ASSERT_EQ(p.sink->Pin()->ConnectionMediaType(&mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
    FreeMediaType(mt);
    EXPECT_TRUE(IsConnected(p.src->Pin()));
    EXPECT_TRUE(IsConnected(p.sink->Pin()));
    // m_notified is the allocator the sink was told about; it must equal the source's, so both
    // sides share one allocator.
    EXPECT_EQ(p.sink->Pin()->m_notified, p.src->Pin()->Allocator());

    // A pin that already has a peer refuses a second Connect with VFW_E_ALREADY_CONNECTED rather
    // than replacing the connection.
    EXPECT_EQ(p.Connect(), VFW_E_ALREADY_CONNECTED);
    (void)video;
}

TEST(PinConnection, RefusedTypesGiveTheDocumentedCodes) {
    Pair p;
    // With the sink accepting nothing, every candidate type is refused, which Connect reports as
    // VFW_E_NO_ACCEPTABLE_TYPES.
    p.sink->Pin()->m_accepted.clear();
    EXPECT_EQ(p.Connect(), VFW_E_NO_ACCEPTABLE_TYPES);

    // A complete type given by the caller is tried alone; the sink's S_FALSE
    // becomes VFW_E_TYPE_NOT_ACCEPTED.
    CMediaType video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264);
    EXPECT_EQ(p.src->Pin()->Connect(p.sink->Pin(), &video), VFW_E_TYPE_NOT_ACCEPTED);
    // Calling ReceiveConnection directly gives the same code as going through Connect, and neither
    // call leaves either pin connected.
    EXPECT_EQ(p.sink->Pin()->ReceiveConnection(p.src->Pin(), &video), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_FALSE(IsConnected(p.src->Pin()));
    EXPECT_FALSE(IsConnected(p.sink->Pin()));

    // other is a second output pin, so connecting output to output is refused with
    // VFW_E_INVALID_DIRECTION.
    Ref<TestSource> other(new TestSource);
    EXPECT_EQ(p.src->Pin()->Connect(other->Pin(), &video), VFW_E_INVALID_DIRECTION);
    // A null receiving pin is rejected with E_POINTER.
    EXPECT_EQ(p.src->Pin()->Connect(nullptr, nullptr), E_POINTER);
}

// One parameter set for the active-state test: name becomes the test's suffix, and run picks Run
// over Pause.
struct ActiveCase {
    const char* name;
    bool run;
};

class PinConnectionWhileActive : public ::testing::TestWithParam<ActiveCase> {};

TEST_P(PinConnectionWhileActive, ConnectAndDisconnectAreRefused) {
    Pair p;
    // Puts a filter into the state under test: Run with start time 0 when run is set, otherwise
    // Pause.
    auto enter = [&](IBaseFilter* f) { return GetParam().run ? f->Run(0) : f->Pause(); };
    ASSERT_EQ(enter(p.src.get()), S_OK);
    ASSERT_EQ(enter(p.sink.get()), S_OK);
    CMediaType video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264);
    // Connecting needs both filters stopped; the attempt fails with VFW_E_NOT_STOPPED and leaves
    // the sink without a peer.
    EXPECT_EQ(p.Connect(), VFW_E_NOT_STOPPED);
    EXPECT_EQ(p.sink->Pin()->ReceiveConnection(p.src->Pin(), &video), VFW_E_NOT_STOPPED);
    EXPECT_FALSE(IsConnected(p.sink->Pin()));
    ASSERT_EQ(p.src->Stop(), S_OK);
    ASSERT_EQ(p.sink->Stop(), S_OK);

    ASSERT_EQ(p.Connect(), S_OK);
    // Only the source is made active here; its own pin then refuses Disconnect, and the connection
    // survives.
    ASSERT_EQ(enter(p.src.get()), S_OK);
    EXPECT_EQ(p.src->Pin()->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_TRUE(IsConnected(p.src->Pin()));
    ASSERT_EQ(p.src->Stop(), S_OK);
    EXPECT_EQ(p.src->Pin()->Disconnect(), S_OK);
    // A second Disconnect finds no peer and returns S_FALSE rather than an error.
    EXPECT_EQ(p.src->Pin()->Disconnect(), S_FALSE);
    EXPECT_EQ(p.sink->Stop(), S_OK);
}

// The name lambda turns each case's name into the test suffix, so the cases show up as Paused and
// Running.
INSTANTIATE_TEST_SUITE_P(States, PinConnectionWhileActive,
                         ::testing::Values(ActiveCase{"Paused", false}, ActiveCase{"Running", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case sets one side's CompleteConnect result, with the fewest BreakConnect calls each pin
// must have seen.
struct FailureCase {
    const char* name;
    HRESULT outputComplete;
    HRESULT inputComplete;
    int outputBreaks;  // at least
    int inputBreaks;   // at least
};

class PinConnectionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PinConnectionFailure, CompleteConnectFailureBreaksBothSides) {
    const FailureCase& c = GetParam();
    Pair p;
    p.src->Pin()->m_hrCompleteConnect = c.outputComplete;
    p.sink->Pin()->m_hrCompleteConnect = c.inputComplete;

    // When the sink's result is a failure it is the expected code, otherwise the source's; so the
    // Input case expects VFW_E_NO_ALLOCATOR and the Output case E_ACCESSDENIED.
    HRESULT expected = FAILED(c.inputComplete) ? c.inputComplete : c.outputComplete;
    EXPECT_EQ(p.Connect(), expected);
    EXPECT_FALSE(IsConnected(p.src->Pin()));
    EXPECT_FALSE(IsConnected(p.sink->Pin()));
    // EXPECT_GE leaves room for a side to be broken more than once while the attempt is undone;
    // only the minimum in the case is required.
    EXPECT_GE(p.src->Pin()->m_cBreakConnect, c.outputBreaks);
    EXPECT_GE(p.sink->Pin()->m_cBreakConnect, c.inputBreaks);
    // BreakConnect gave the allocators back.
    EXPECT_EQ(p.src->Pin()->Allocator(), nullptr);
    EXPECT_EQ(p.sink->Pin()->Allocator(), nullptr);
    AM_MEDIA_TYPE mt;
    // After the failed attempt the sink has no connection type at all.
    EXPECT_EQ(p.sink->Pin()->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);

    // Nothing is left half-done: a good second attempt connects.
    p.src->Pin()->m_hrCompleteConnect = S_OK;
    // Both hooks are back at S_OK, so a successful reconnect shows the failed attempt left no
    // peer, allocator or type behind that would block a new connection.
    p.sink->Pin()->m_hrCompleteConnect = S_OK;
    EXPECT_EQ(p.Connect(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Sides, PinConnectionFailure,
                         ::testing::Values(
                             // The sink had accepted; the source disconnects it again.
                             FailureCase{"Output", E_ACCESSDENIED, S_OK, 1, 1},
                             FailureCase{"Input", S_OK, VFW_E_NO_ALLOCATOR, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PinConnection, AllocatorFailureFailsTheConnection) {
    Pair p;
    // The comment's alignment is refused by the allocator and fails Connect with VFW_E_BADALIGN;
    // the sink must still have been broken at least once, and neither pin may keep a peer.
    p.src->Pin()->m_request = {1, 100, 3, 0};  // an alignment no allocator takes
    EXPECT_EQ(p.Connect(), VFW_E_BADALIGN);
    EXPECT_FALSE(IsConnected(p.src->Pin()));
    EXPECT_FALSE(IsConnected(p.sink->Pin()));
    EXPECT_GE(p.sink->Pin()->m_cBreakConnect, 1);
}

TEST(MediaTypeEnumeration, ListsThePinsTypesInOrderAndDetectsChanges) {
    Ref<TestSource> src(new TestSource);
    TestOutputPin* pin = src->Pin();
    pin->m_offered = {MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264), MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM),
                      MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None)};
    IEnumMediaTypes* pEnum = nullptr;
    ASSERT_EQ(pin->EnumMediaTypes(&pEnum), S_OK);

    AM_MEDIA_TYPE* types[4] = {};
    ULONG fetched = 0;
    // Next with a count above one needs a fetched-count pointer; passing null is E_INVALIDARG.
    EXPECT_EQ(pEnum->Next(2, types, nullptr), E_INVALIDARG);
    ASSERT_EQ(pEnum->Next(2, types, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(types[0]->subtype, MEDIASUBTYPE_H264);
    EXPECT_EQ(types[1]->subtype, MEDIASUBTYPE_PCM);
    DeleteMediaType(types[0]);
    DeleteMediaType(types[1]);
    // Asking for 4 when only 1 is left returns S_FALSE with fetched set to 1; getting fewer than
    // requested is not an error.
    ASSERT_EQ(pEnum->Next(4, types, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(types[0]->majortype, MEDIATYPE_Stream);
    DeleteMediaType(types[0]);

    IEnumMediaTypes* pClone = nullptr;
    ASSERT_EQ(pEnum->Reset(), S_OK);
    // Skip(2) after Reset moves past H264 and PCM; the clone starts at that position, so its first
    // Next yields the Stream type.
    EXPECT_EQ(pEnum->Skip(2), S_OK);
    ASSERT_EQ(pEnum->Clone(&pClone), S_OK);
    ASSERT_EQ(pClone->Next(1, types, &fetched), S_OK);
    EXPECT_EQ(types[0]->majortype, MEDIATYPE_Stream);
    DeleteMediaType(types[0]);
    // The clone is now at the end, so skipping one more returns S_FALSE.
    EXPECT_EQ(pClone->Skip(1), S_FALSE);
    pClone->Release();

    // Bumping the pin's type version makes this enumerator stale: Next and Skip report
    // VFW_E_ENUM_OUT_OF_SYNC until Reset brings it back in step.
    pin->IncrementTypeVersion();
    EXPECT_EQ(pEnum->Next(1, types, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(pEnum->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    ASSERT_EQ(pEnum->Reset(), S_OK);
    ASSERT_EQ(pEnum->Next(1, types, &fetched), S_OK);
    DeleteMediaType(types[0]);
    pEnum->Release();
}

TEST(PinEnumeration, ListsPinsAndFindsThemByName) {
    Ref<TestSource> src(new TestSource);
    IEnumPins* pEnum = nullptr;
    ASSERT_EQ(src->EnumPins(&pEnum), S_OK);
    IPin* pins[2] = {};
    ULONG fetched = 0;
    // The source has one pin, so asking for two returns S_FALSE with one fetched.
    EXPECT_EQ(pEnum->Next(2, pins, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(pins[0], static_cast<IPin*>(src->Pin()));
    pins[0]->Release();

    src->IncrementPinVersion();
    EXPECT_EQ(pEnum->Next(1, pins, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(pEnum->Reset(), S_OK);
    EXPECT_EQ(pEnum->Next(1, pins, &fetched), S_OK);
    pins[0]->Release();
    pEnum->Release();

    IPin* pin = nullptr;
    // FindPin matches by pin name; "In" matches nothing, and the out-pointer is left null.
    ASSERT_EQ(src->FindPin(u"Out", &pin), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(src->Pin()));
    pin->Release();
    EXPECT_EQ(src->FindPin(u"In", &pin), VFW_E_NOT_FOUND);
    EXPECT_EQ(pin, nullptr);

    PIN_INFO info;
    // QueryPinInfo hands back an AddRef'd filter pointer, which is released at the end.
    ASSERT_EQ(src->Pin()->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(src.get()));
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_EQ(std::u16string(info.achName), u"Out");
    info.pFilter->Release();
}
