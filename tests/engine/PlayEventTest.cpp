/*
 * Checks three parts of play reporting. The first is the ring of waiting play events: while an
 * item waits, a newer one of the same kind replaces it, nine items at most are kept, and an event
 * is signalled while any wait. The second is the thread that empties the ring and calls the
 * owner's handlers, on the main thread unless told otherwise, and always ends with a stop state.
 * The third is the pure rules that pick the clock and position to report, the end report and the
 * action at a play-time limit. The ring tests push and drain directly; the thread tests push from
 * the test thread and wait until the thread reports it has finished.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/Myutils.h"
#include "engine/play/PlayEvent.h"
#include "tests/engine/PlayerTestSupport.h"

namespace {

// Builds a bare item of one kind; the fields it does not set keep their defaults. State and Stop
// below do the same.
TEventItem Position(int64_t APTS) {
    TEventItem item;
    item.EventType = etPosition;
    item.Position = APTS;
    return item;
}

// A position that a later one does not replace while it waits.
TEventItem KeptPosition(int64_t APosition) {
    TEventItem item = Position(APosition);
    item.kept = true;
    return item;
}

TEventItem State(TPlayState AState) {
    TEventItem item;
    item.EventType = etState;
    item.State = AState;
    return item;
}

TEventItem Stop() {
    TEventItem item;
    item.EventType = etStop;
    return item;
}

// An item as text, so that a table reads as the owner would see the reports.
std::string Text(const TEventItem& AItem) {
    // States print as their enum value. The tables below rely on psPlay being S0, psPause S1,
    // psResume S2, psStop S4 and psEnd S5.
    switch (AItem.EventType) {
        case etPosition:
            return "P" + std::to_string(AItem.Position);
        case etState:
            return "S" + std::to_string(static_cast<int>(AItem.State));
        case etStop:
            return "stop";
        default:
            return "none";
    }
}

std::vector<std::string> Drain(TPlayEvent& ARing) {
    std::vector<std::string> items;
    // etNone marks an empty ring. The items come out oldest first.
    for (TEventItem item = ARing.PopupEvent(); item.EventType != etNone; item = ARing.PopupEvent()) {
        items.push_back(Text(item));
    }
    return items;
}

}  // namespace

TEST(PlayEventRing, CoalescesAndKeepsTheNewestNine) {
    struct Case {
        const char* Name;
        std::vector<TEventItem> Pushes;
        std::vector<std::string> Popped;
    };
    std::vector<TEventItem> alternating;
    std::vector<std::string> newestNine;
    // Gives P0,S0,P2,S0,...,P8,S0: no two neighbours are of one kind, so nothing merges. Of the
    // ten, the oldest, P0, is dropped.
    for (int i = 0; i < 10; ++i) {
        alternating.push_back(i % 2 == 0 ? Position(i) : State(psPlay));
    }
    for (int i = 1; i < 10; ++i) {
        newestNine.push_back(Text(alternating[static_cast<size_t>(i)]));
    }
    std::vector<TEventItem> tenPositions;
    for (int i = 1; i <= 10; ++i) {
        tenPositions.push_back(Position(i * 1000));
    }
    // Only an item of the same kind that is still waiting directly behind is replaced. Two stops
    // merge into one, but a stop does not merge with a state. After a kept P2, P3 stays and is
    // then replaced by P4.
    const Case cases[] = {
        {"empty", {}, {}},
        {"ten positions leave the last", tenPositions, {"P10000"}},
        {"resume replaces a waiting pause", {State(psPause), State(psResume)}, {"S2"}},
        {"another kind in between keeps both",
         {State(psPause), Position(5), State(psResume)},
         {"S1", "P5", "S2"}},
        {"alternating kinds keep the newest nine", alternating, newestNine},
        {"stop after a state stays apart", {State(psPlay), Stop(), Stop()}, {"S0", "stop"}},
        {"a kept position stays, the ones after it replace each other",
         {Position(1), KeptPosition(2), Position(3), Position(4)},
         {"P2", "P4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPlayEvent ring;
        for (const TEventItem& item : c.Pushes) {
            ring.PushEvent(item);
        }
        // The event is signalled exactly when something was pushed. Draining must clear it again.
        EXPECT_EQ(ring.Event().WaitFor(0) == platform::wrSignaled, !c.Pushes.empty());
        EXPECT_EQ(Drain(ring), c.Popped);
        EXPECT_EQ(ring.Event().WaitFor(0), platform::wrTimeout);
    }
}

// Clearing drops the items but leaves the event signalled. The ring still takes and gives items
// afterwards.
TEST(PlayEventRing, ClearDropsWaitingItemsAndSignals) {
    TPlayEvent ring;
    ring.PushEvent(Position(1));
    ring.PushEvent(State(psPlay));
    ring.ClearEvents();
    EXPECT_EQ(ring.Event().WaitFor(0), platform::wrSignaled);
    EXPECT_EQ(Drain(ring), std::vector<std::string>{});
    ring.PushEvent(Position(7));
    EXPECT_EQ(Drain(ring), std::vector<std::string>{"P7"});
}

namespace {

// What the owner got, and on which thread.
struct Received {
    std::mutex lock;
    std::vector<std::string> items;
    bool offMainThread = false;

    // With AWithState false the State handler stays unset. That is how the tests below model an
    // owner without a state handler.
    TEventDelivery Delivery(bool AWithState = true) {
        TEventDelivery delivery;
        delivery.Position = [this](int64_t pts) { Add("P" + std::to_string(pts)); };
        if (AWithState) {
            delivery.State = [this](TPlayState state) { Add("S" + std::to_string(static_cast<int>(state))); };
        }
        return delivery;
    }
    void Add(const std::string& AItem) {
        std::lock_guard guard(lock);
        // The flag is sticky: one delivery off the main thread is enough to fail the test.
        offMainThread = offMainThread || !IsMainThread();
        items.push_back(AItem);
    }
    std::vector<std::string> Items() {
        std::lock_guard guard(lock);
        return items;
    }
};

}  // namespace

TEST(EventThread, DeliversOnTheMainThreadInOrderWithStopLast) {
    TPlayEvent ring;
    Received received;
    TEventThread thread(ring, received.Delivery());
    thread.Start();
    // Reports come from another thread, as from the play thread; each waits until the last was taken,
    // so none is folded into the next.
    std::thread producer([&] {
        const TEventItem items[] = {State(psPlay), Position(0), Position(40000), State(psEnd), State(psStop)};
        for (const TEventItem& item : items) {
            ring.PushEvent(item);
            // Waits at most 500 × 2 ms, about 1 s, for the thread to take the item and clear the
            // event.
            for (int i = 0; i < 500 && ring.Event().WaitFor(0) == platform::wrSignaled; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    // The final psStop ends the thread. Delivering S5 and then S4 shows that psEnd does not end
    // it.
    EXPECT_TRUE(playertest::WaitUntil([&] { return thread.Finished(); }));
    producer.join();
    thread.WaitFor();
    const std::vector<std::string> want{"S0", "P0", "P40000", "S5", "S4"};
    EXPECT_EQ(received.Items(), want);
    EXPECT_FALSE(received.offMainThread);
}

// The stop mark ends the thread in both cases. It is handed to the owner as S4 only when a state
// handler is set.
TEST(EventThread, EndsOnStopMarkWithoutStateHandlerAndTheOwnerStillGetsStop) {
    struct Case {
        const char* Name;
        bool WithState;
        std::vector<std::string> Want;
    };
    for (const Case& c :
         {Case{"state handler assigned", true, {"P1", "S4"}}, Case{"no state handler", false, {"P1"}}}) {
        SCOPED_TRACE(c.Name);
        TPlayEvent ring;
        Received received;
        ring.PushEvent(Position(1));
        ring.PushEvent(Stop());
        TEventThread thread(ring, received.Delivery(c.WithState));
        thread.Start();
        EXPECT_TRUE(playertest::WaitUntil([&] { return thread.Finished(); }));
        thread.WaitFor();
        EXPECT_EQ(received.Items(), c.Want);
    }
}

TEST(EventThread, TerminatedThreadStillDeliversStop) {
    TPlayEvent ring;
    Received received;
    {
        TEventThread thread(ring, received.Delivery());
        thread.Start();
        ring.PushEvent(State(psPlay));
        EXPECT_TRUE(playertest::WaitUntil([&] { return received.Items().size() == 1; }));
    }  // terminated and joined here, pumping the main thread meanwhile
    // No stop was pushed. Ending the thread itself delivers S4 after the S0 that was waiting.
    EXPECT_EQ(received.Items(), (std::vector<std::string>{"S0", "S4"}));
}

namespace {

// The voluntary context switches so far of this process's one thread of the given name; -1 when there is
// not exactly one.
long VoluntarySwitches(const std::string& AName) {
    long switches = -1;
    int found = 0;
    // Each entry of /proc/self/task is one thread, and its comm file holds the thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != AName) {
            continue;
        }
        ++found;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // rfind from position 0 is a prefix test. std::stol skips the white space after the
            // colon.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                switches = std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    // Gives -1 when no thread or several threads have the name, so the count never mixes threads.
    return found == 1 ? switches : -1;
}

}  // namespace

// With nothing to hand over (a paused file) the thread sleeps until an item comes, not in steps, and
// still ends at once when its owner ends it.
TEST(EventThread, IdleThreadSleepsUntilAnItemOrItsEnd) {
    TPlayEvent ring;
    Received received;
    auto thread = std::make_unique<TEventThread>(ring, received.Delivery());
    thread->Start();
    ring.PushEvent(State(psPlay));
    ASSERT_TRUE(playertest::WaitUntil([&] { return received.Items().size() == 1; }));
    // Lets the delivery of S0 settle before counting wakes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = VoluntarySwitches("event");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long after = VoluntarySwitches("event");
    // Two wakes at most in 1.5 s. A thread waking on a timer would wake far more often.
    EXPECT_LE(after - before, 2) << "the idle thread woke " << after - before << " times in 1.5 s";
    ring.PushEvent(Position(40000));
    EXPECT_TRUE(playertest::WaitUntil([&] { return received.Items().size() == 2; }));
    // Destroying the thread ends it at once, and S4 is delivered at that end.
    thread.reset();
    EXPECT_EQ(received.Items(), (std::vector<std::string>{"S0", "P40000", "S4"}));
}

TEST(EventThread, HandlerExceptionIsLoggedAndDeliveryGoesOn) {
    playertest::LogCapture log;
    TPlayEvent ring;
    std::vector<int64_t> positions;
    TEventDelivery delivery;
    // When this returns false, handlers run on the event thread itself, so the test thread need
    // not pump.
    delivery.TriggerEventInMainThread = [] { return false; };
    delivery.Position = [&](int64_t pts) {
        positions.push_back(pts);
        if (pts == 1) {
            throw std::runtime_error("handler broke");
        }
    };
    TEventThread thread(ring, delivery);
    thread.Start();
    ring.PushEvent(Position(1));
    // The exception is logged and delivery goes on, so the thread still hands over 30000 and ends
    // on the stop.
    EXPECT_TRUE(
        playertest::WaitUntil([&] { return log.Contains("Error occurs OnPosition: handler broke"); }));
    ring.PushEvent(Position(30000));
    ring.PushEvent(Stop());
    EXPECT_TRUE(playertest::WaitUntil([&] { return thread.Finished(); }));
    thread.WaitFor();
    EXPECT_EQ(positions, (std::vector<int64_t>{1, 30000}));
}

// Positions come every 2 ms, far more often than an owner can show them: they are handed over at most
// once per delivery period, each the newest, and the state report that follows them is not held back
// behind the period: the owner gets the last position and then the state.
TEST(EventThread, PositionsAreHandedOverOncePerPeriodAndAStateAfterThemAtOnce) {
    using Clock = std::chrono::steady_clock;
    TPlayEvent ring;
    Received received;
    // Handed over on the event thread itself, so that the pushing test thread need not serve it.
    TEventDelivery delivery = received.Delivery();
    delivery.TriggerEventInMainThread = [] { return false; };
    TEventThread thread(ring, delivery);
    thread.Start();
    // 401 positions from 0 to 800000, 2000 apart, each followed by a 2 ms sleep. Pushing takes at
    // least about 802 ms.
    constexpr int64_t kLast = 400 * 2000;
    const Clock::time_point first = Clock::now();
    for (int64_t pts = 0; pts <= kLast; pts += 2000) {
        ring.PushEvent(Position(pts));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto pushing = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
    ring.PushEvent(State(psEnd));
    // A state waiting unread would be replaced by the next one.
    EXPECT_TRUE(playertest::WaitUntil([&] {
        const std::vector<std::string> items = received.Items();
        return !items.empty() && items.back() == "S5";
    }));
    ring.PushEvent(State(psStop));
    EXPECT_TRUE(playertest::WaitUntil([&] { return thread.Finished(); }));
    thread.WaitFor();
    const std::vector<std::string> items = received.Items();
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[items.size() - 3], "P" + std::to_string(kLast));
    EXPECT_EQ(items[items.size() - 2], "S5");
    EXPECT_EQ(items.back(), "S4");
    // Every item except the last two states is a position. The check below asserts that each of
    // them starts with P.
    const long positions = static_cast<long>(items.size()) - 2;
    // One at the start of each period while pushing, and the newest once the state came.
    EXPECT_LE(positions, pushing / static_cast<long>(kPositionDeliveryPeriodMs) + 2) << pushing << " ms";
    int64_t previous = -1;
    for (long i = 0; i < positions; ++i) {
        ASSERT_EQ(items[static_cast<size_t>(i)][0], 'P') << i;
        const int64_t pts = std::stoll(items[static_cast<size_t>(i)].substr(1));
        // Positions strictly rise: only the newest waiting one is ever handed over.
        EXPECT_GT(pts, previous) << i;
        previous = pts;
    }
}

// The position rules.

namespace {

// Clocks are in seconds and positions in microseconds, so 2.0 s gives 2000000. The file is 60 s
// long.
TPositionFacts VideoFile(double AClock) {
    TPositionFacts f;
    f.hasFile = true;
    f.hasVideo = true;
    f.videoClock = AClock;
    f.fileDuration = 60000000;
    return f;
}

TPositionFacts AudioFile(double AClock) {
    TPositionFacts f;
    f.hasFile = true;
    f.hasAudio = true;
    // Without a decoded audio frame the audio clock is not used; see noAudioFrame below.
    f.audioFrameAvailable = true;
    f.audioClock = AClock;
    f.fileDuration = 60000000;
    return f;
}

}  // namespace

// A step is reported only when it moves more than 20000 µs from the last report. For example,
// 0.010 is held and 0.025 is 25000 past 0, so it is reported. At the end the position is clamped
// to 60000000 and reported once. While reading goes on, a position past the length is capped at
// readEnd, 60800000.
TEST(PositionRules, ReportsEveryTwentyMillisecondsAndTheEndOnce) {
    struct Step {
        double Clock;
        bool Report;
        int64_t Position;
        int Serial = 0;  // the packet run of the clock's value: a seek starts a new one
    };
    struct Case {
        const char* Name;
        TPositionFacts (*Make)(double);
        std::vector<Step> Steps;
    };
    const Case cases[] = {
        {"0, 10 ms, 25 ms", VideoFile, {{0.0, true, 0}, {0.010, false, 10000}, {0.025, true, 25000}}},
        {"20 ms exactly is not enough", VideoFile, {{1.0, true, 1000000}, {1.02, false, 1020000}}},
        {"a step back within one run is held", VideoFile, {{5.0, true, 5000000}, {4.9, false, 4900000},
                                                           {5.01, false, 5010000}, {5.03, true, 5030000}}},
        {"a step back after a seek is reported",
         VideoFile,
         {{5.0, true, 5000000}, {4.9, true, 4900000, 1}, {4.89, false, 4890000, 1}, {2.0, true, 2000000, 2}}},
        {"end clamped and reported once",
         [](double clock) {
             TPositionFacts f = VideoFile(clock);
             f.reachEof = true;
             return f;
         },
         {{59.99, true, 59990000}, {60.5, true, 60000000}, {61.0, false, 60000000}}},
        {"past the length known while the reading goes on: the file has grown as far as it has been read",
         [](double clock) {
             TPositionFacts f = VideoFile(clock);
             f.readEnd = 60800000;
             return f;
         },
         {{59.99, true, 59990000}, {60.5, true, 60500000}, {61.0, true, 60800000}, {61.5, false, 60800000}}},
        {"no value counts as 0", VideoFile, {{NAN, true, 0}}},
        {"audio track shorter than the file reports the file's end",
         [](double clock) {
             TPositionFacts f = AudioFile(clock);
             f.audioDuration = 50000000;
             f.reachEof = true;
             return f;
         },
         {{49.0, true, 49000000}, {50.0, true, 60000000}, {50.5, false, 60000000}}},
        {"audio track past its known length while the reading goes on",
         [](double clock) {
             TPositionFacts f = AudioFile(clock);
             f.audioDuration = 50000000;
             return f;
         },
         {{49.0, true, 49000000}, {50.0, true, 50000000}, {50.5, true, 50500000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        int64_t last = AV_NOPTS_VALUE;
        int lastSerial = 0;
        for (const Step& s : c.Steps) {
            SCOPED_TRACE(s.Clock);
            TPositionFacts facts = c.Make(s.Clock);
            // Both clocks carry the step's packet run. A new run after a seek lets a step back be
            // reported.
            facts.videoClockSerial = facts.audioClockSerial = s.Serial;
            facts.lastReportedSerial = lastSerial;
            const TPositionStep step = ComputePosition(facts, last);
            EXPECT_TRUE(step.checked);
            EXPECT_EQ(step.report, s.Report);
            EXPECT_EQ(step.position, s.Position);
            // grown holds exactly when the file is not at its end and the position is past the
            // file's length.
            EXPECT_EQ(step.grown, !facts.reachEof && s.Position > facts.fileDuration);
            last = step.lastReported;
            // The run of the last report moves only when a step is reported, just as the caller
            // would keep it.
            if (step.report) {
                lastSerial = step.reportedSerial;
            }
        }
    }
}

TEST(PositionRules, ClockChoiceAndWhenNothingIsChecked) {
    struct Case {
        const char* Name;
        TPositionFacts Facts;
        bool Checked;
        int64_t Position;
    };
    // Video at 2 s and audio at 3 s tell the two clocks apart. For example, startAt's clock of 12
    // s less its 10 s start gives 2000000.
    TPositionFacts both = VideoFile(2.0);
    both.hasAudio = true;
    both.audioFrameAvailable = true;
    both.audioClock = 3.0;
    TPositionFacts bothQueued = both;
    bothQueued.pictqTotalSize = 2;
    TPositionFacts preferAudio = bothQueued;
    preferAudio.useAudioPosition = true;
    TPositionFacts externalFast = preferAudio;
    externalFast.masterIsExternal = true;
    externalFast.externalSpeed = 2.0;
    TPositionFacts noAudioFrame = both;
    noAudioFrame.audioFrameAvailable = false;
    TPositionFacts noSoundYet = noAudioFrame;
    noSoundYet.videoClockCurrent = true;
    // A block of the run before a paused seek began after the seek had cleared the mark.
    TPositionFacts oldBlockAfterSeek = both;
    oldBlockAfterSeek.audioClockCurrent = false;
    oldBlockAfterSeek.videoClockCurrent = true;
    TPositionFacts noSoundYetPreferAudio = noSoundYet;
    noSoundYetPreferAudio.useAudioPosition = true;
    TPositionFacts image = VideoFile(2.0);
    image.isImage2 = true;
    TPositionFacts startAt = VideoFile(12.0);
    startAt.startTime = 10000000;
    const Case cases[] = {
        {"video only: video clock", VideoFile(2.0), true, 2000000},
        {"fewer than 2 pictures queued: audio clock", both, true, 3000000},
        {"2 pictures queued: video clock", bothQueued, true, 2000000},
        {"audio position wanted: audio clock", preferAudio, true, 3000000},
        {"external master at another speed: video clock", externalFast, true, 2000000},
        {"no audio frame yet nor a picture of this run: nothing", noAudioFrame, false, 0},
        {"no audio frame yet, a picture of this run shown: video clock", noSoundYet, true, 2000000},
        {"the same with the audio position wanted: video clock", noSoundYetPreferAudio, true, 2000000},
        {"a block of the run before the seek, a picture of this run shown: video clock", oldBlockAfterSeek, true,
         2000000},
        {"image sequence: nothing", image, false, 0},
        {"no file: nothing", TPositionFacts{}, false, 0},
        {"the file's start time is taken off", startAt, true, 2000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // AV_NOPTS_VALUE means nothing has been reported yet, so every checked case must report.
        const TPositionStep step = ComputePosition(c.Facts, AV_NOPTS_VALUE);
        EXPECT_EQ(step.checked, c.Checked);
        if (c.Checked) {
            EXPECT_EQ(step.position, c.Position);
            EXPECT_TRUE(step.report);
        } else {
            EXPECT_FALSE(step.report);
            // An unchecked step leaves the last report unset.
            EXPECT_EQ(step.lastReported, AV_NOPTS_VALUE);
        }
    }
}

TEST(PositionRules, EndOfFileReports) {
    struct Case {
        const char* Name;
        TPositionFacts Facts;
        bool End;
        bool SetDone;
    };
    TPositionFacts videoEOF = VideoFile(3.0);
    videoEOF.reachEof = true;
    TPositionFacts videoDone = videoEOF;
    videoDone.endEventDone = true;
    TPositionFacts audioEOF = AudioFile(3.0);
    audioEOF.reachEof = true;
    TPositionFacts audioDone = audioEOF;
    audioDone.endEventDone = true;
    TPositionFacts device = videoEOF;
    device.isDevice = true;
    const Case cases[] = {
        {"not at the end", VideoFile(3.0), false, false},
        {"video file at the end: once", videoEOF, true, true},
        {"end already reported", videoDone, false, false},
        {"audio-only file at the end: once", audioEOF, true, true},
        {"audio-only file, end already reported", audioDone, false, false},
        {"capture device: never", device, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TPositionStep step = ComputePosition(c.Facts, AV_NOPTS_VALUE);
        EXPECT_EQ(step.end, c.End);
        // setEndEventDone asks the caller to mark the end as reported, which is how endEventDone
        // suppresses a second report.
        EXPECT_EQ(step.setEndEventDone, c.SetDone);
    }
}

TEST(PositionRules, PlayTimeLimit) {
    struct Case {
        const char* Name;
        int64_t Position;
        int64_t StartTime;
        int64_t PlayTime;
        TRepeatType Repeat;
        TPlayTimeAction Want;
    };
    // Each action is one default action with its flags set. Rewind is the seek to 0 plus a pause.
    TPlayTimeAction none;
    TPlayTimeAction stop;
    stop.stop = true;
    TPlayTimeAction pause;
    pause.pause = true;
    TPlayTimeAction loopToZero;
    loopToZero.seek = true;
    loopToZero.seekFlags = TSeekFlags{sfAny};
    TPlayTimeAction loopToStart;
    loopToStart.seek = true;
    loopToStart.seekTo = 2000000;
    TPlayTimeAction rewind = loopToZero;
    rewind.pause = true;
    const int64_t kNone = AV_NOPTS_VALUE;
    // The limit counts from the start time when there is one. With a 2 s start and a 5 s limit, 6
    // s is only 4 s in, so nothing happens. At 7 s the loop seeks to 2000000. Without a start time
    // it seeks to 0 with sfAny.
    const Case cases[] = {
        {"no limit", 99000000, kNone, kNone, rtLoop, none},
        {"before the limit", 4999999, kNone, 5000000, rtLoop, none},
        {"loop at the limit", 5000000, kNone, 5000000, rtLoop, loopToZero},
        {"loop past the limit", 5100000, kNone, 5000000, rtLoop, loopToZero},
        {"loop with a start time", 7000000, 2000000, 5000000, rtLoop, loopToStart},
        {"start time moves the limit", 6000000, 2000000, 5000000, rtLoop, none},
        {"none", 5000000, kNone, 5000000, rtNone, none},
        {"stop", 5000000, kNone, 5000000, rtStop, stop},
        {"pause", 5000000, kNone, 5000000, rtPause, pause},
        {"rewind", 5000000, kNone, 5000000, rtRewind, rewind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TPlayTimeAction got = PlayTimeAction(c.Position, c.StartTime, c.PlayTime, c.Repeat);
        EXPECT_EQ(got.stop, c.Want.stop);
        EXPECT_EQ(got.pause, c.Want.pause);
        EXPECT_EQ(got.seek, c.Want.seek);
        EXPECT_EQ(got.seekTo, c.Want.seekTo);
        EXPECT_EQ(got.seekFlags, c.Want.seekFlags);
    }
}

TEST(PlayEventRing, StateReportsFollowTheHandlerRule) {
    struct Case {
        const char* Name;
        bool HasStateHandler;
        std::vector<std::string> Popped;
    };
    // psPause and psStop are of one kind: the newer replaces the older while both wait.
    for (const Case& c : {Case{"state handler", true, {"S0", "P5", "S4"}},
                          Case{"no state handler: only the stop mark", false, {"P5", "stop"}}}) {
        SCOPED_TRACE(c.Name);
        TPlayEvent ring;
        ring.PushState(psPlay, c.HasStateHandler);
        ring.PushPosition(5);
        ring.PushState(psPause, c.HasStateHandler);
        ring.PushState(psStop, c.HasStateHandler);
        EXPECT_EQ(Drain(ring), c.Popped);
    }
}
