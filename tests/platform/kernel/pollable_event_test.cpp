// The event hooks that Winsock builds on: an eventfd in step with the event,
// and sources whose descriptors a wait polls along with the event.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/kernel/kobject.h"
#include "tests/platform/kernel/kerneltest.h"

using namespace vorn::test;
using namespace vorn::kernel;

namespace {

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A stand-in for a selected socket: a pipe whose readable end sets the event
// (taking the byte, as recv would re-arm FD_READ).
class PipeSource : public EventSource {
public:
    explicit PipeSource(Event* event) : m_event(event) { EXPECT_EQ(pipe2(m_fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~PipeSource() override {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    void Poke() { EXPECT_EQ(write(m_fds[1], "x", 1), 1); }
    bool Interest(pollfd& pfd, uint64_t*) override {
        if (!interested) return false;
        pfd.fd = m_fds[0];
        pfd.events = POLLIN;
        return true;
    }
    void OnReady(short, uint64_t) override {
        ++readies;
        char c;
        if (read(m_fds[0], &c, 1) == 1) m_event->Set();
    }

    std::atomic<bool> interested{true};
    std::atomic<int> readies{0};

private:
    Event* m_event;
    int m_fds[2];
};

struct SourcedEvent {
    UniqueHandle handle = NewEvent(false, false);
    Ref<Event> event = LookupHandleAs<Event>(handle.get());
    std::shared_ptr<PipeSource> source = std::make_shared<PipeSource>(event.get());
    SourcedEvent() { event->AddSource(source); }
    ~SourcedEvent() { event->RemoveSource(source.get()); }
};

TEST(PollableEvent, DescriptorFollowsTheSignalledState) {
    UniqueHandle h = NewEvent(false, true);
    Ref<Event> event = LookupHandleAs<Event>(h.get());
    ASSERT_TRUE(event);
    int fd = event->PollFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(event->PollFd(), fd);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_OBJECT_0);  // auto reset consumes
    EXPECT_FALSE(Readable(fd));
    SetEvent(h.get());
    SetEvent(h.get());
    EXPECT_TRUE(Readable(fd));
    ResetEvent(h.get());
    EXPECT_FALSE(Readable(fd));
    PulseEvent(h.get());
    EXPECT_FALSE(Readable(fd));
}

TEST(PollableEvent, LookupChecksTheKind) {
    UniqueHandle sem(CreateSemaphoreA(nullptr, 0, 1, nullptr));
    EXPECT_FALSE(LookupHandleAs<Event>(sem.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(LookupHandleAs<Event>(nullptr));
}

TEST(PollableEvent, ReadySourceEndsAMultipleWait) {
    UniqueHandle plain = NewEvent(false, false);
    SourcedEvent sourced;
    std::thread poker([&] {
        Sleep(30);
        sourced.source->Poke();
    });
    HANDLE hs[] = {plain.get(), sourced.handle.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, kLongWait), WAIT_OBJECT_0 + 1);
    poker.join();
    EXPECT_EQ(sourced.source->readies, 1);
    EXPECT_EQ(WaitForSingleObject(sourced.handle.get(), 0), WAIT_TIMEOUT);  // consumed by the wait
}

TEST(PollableEvent, ZeroTimeoutPollsSourcesOnce) {
    SourcedEvent sourced;
    EXPECT_EQ(WaitForSingleObject(sourced.handle.get(), 0), WAIT_TIMEOUT);
    sourced.source->Poke();
    EXPECT_EQ(WaitForSingleObject(sourced.handle.get(), 0), WAIT_OBJECT_0);
}

TEST(PollableEvent, SourcesReadyTogetherLetTheLowestIndexWin) {
    SourcedEvent first, second;
    first.source->Poke();
    second.source->Poke();
    HANDLE hs[] = {first.handle.get(), second.handle.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second.handle.get(), 0), WAIT_OBJECT_0);  // set, not consumed
}

// A source that reports no interest is not polled, so a readable descriptor
// does not spin the waiter; RefreshSources brings it back.
TEST(PollableEvent, InterestIsAskedAgainOnRefresh) {
    SourcedEvent sourced;
    sourced.source->interested = false;
    sourced.source->Poke();
    EXPECT_EQ(WaitForSingleObject(sourced.handle.get(), 50), WAIT_TIMEOUT);
    EXPECT_EQ(sourced.source->readies, 0);
    std::thread refresher([&] {
        Sleep(30);
        sourced.source->interested = true;
        sourced.event->RefreshSources();
    });
    EXPECT_EQ(WaitForSingleObject(sourced.handle.get(), kLongWait), WAIT_OBJECT_0);
    refresher.join();
}

TEST(PollableEvent, SourceAddedDuringAWaitIsPolled) {
    UniqueHandle h = NewEvent(false, false);
    Ref<Event> event = LookupHandleAs<Event>(h.get());
    auto source = std::make_shared<PipeSource>(event.get());
    source->Poke();
    std::thread adder([&] {
        Sleep(30);
        event->AddSource(source);
    });
    EXPECT_EQ(WaitForSingleObject(h.get(), kLongWait), WAIT_OBJECT_0);
    adder.join();
    event->RemoveSource(source.get());
}

TEST(PollableEvent, RemovedSourceIsNoLongerPolled) {
    SourcedEvent sourced;
    sourced.event->RemoveSource(sourced.source.get());
    sourced.source->Poke();
    EXPECT_EQ(WaitForSingleObject(sourced.handle.get(), 30), WAIT_TIMEOUT);
    EXPECT_EQ(sourced.source->readies, 0);
    // A plain SetEvent still ends the wait of a thread in poll mode.
    sourced.event->AddSource(sourced.source);
    sourced.source->interested = false;
    std::thread setter([&] {
        Sleep(30);
        SetEvent(sourced.handle.get());
    });
    EXPECT_EQ(WaitForSingleObject(sourced.handle.get(), kLongWait), WAIT_OBJECT_0);
    setter.join();
}

}  // namespace
