/*
 * Each function takes the clock's own lock and works through two helpers that expect it held, so a
 * read-then-set such as a speed change happens under one lock. The value is rebuilt from
 * pts_drift, the system time and speed, and turns NaN when the followed serial has moved on from
 * the clock's.
 */
#include "engine/play/Clock.h"

#include <cmath>

#include "engine/load/FFAPI.h"

namespace {

constexpr double kNoSyncThreshold = 10.0;

// The caller holds c->lock.
double ValueLocked(const TClock* c, double now) {
    if (c->check_serial && c->queue_serial && c->queue_serial->load() != c->serial) {
        return NAN;
    }
    if (c->paused) {
        return c->pts;
    }
    // Equals pts + (now - last_updated) * speed; e.g. pts 5 set at 100, speed 0.5: at 102, drift
    // -95 gives -95 + 102 - 2 * 0.5 = 6.
    return c->pts_drift + now - (now - c->last_updated) * (1.0 - c->speed);
}

void SetAtLocked(TClock* c, double pts, int serial, double time) {
    c->pts = pts;
    c->last_updated = time;
    c->pts_drift = pts - time;
    c->serial = serial;
    // Keeps a clock that follows its own serial matching it, so its value is never NaN.
    c->ownSerial = serial;
}

}  // namespace

double GetSystemTime() {
    return static_cast<double>(ff::av_gettime_relative()) / 1000000.0;
}

double clock_value(const TClock* c) {
    return ClockValueAt(c, GetSystemTime());
}

double ClockValueAt(const TClock* c, double time) {
    std::lock_guard lock(c->lock);
    return ValueLocked(c, time);
}

void clock_set_at(TClock* c, double pts, int serial, double time) {
    std::lock_guard lock(c->lock);
    SetAtLocked(c, pts, serial, time);
}

void clock_set(TClock* c, double pts, int serial) {
    clock_set_at(c, pts, serial, GetSystemTime());
}

void clock_set_speed(TClock* c, double speed) {
    const double now = GetSystemTime();
    std::lock_guard lock(c->lock);
    // Freezes the value at the old speed before the rate changes, so the value does not jump.
    SetAtLocked(c, ValueLocked(c, now), c->serial, now);
    c->speed = speed;
}

double ClockSpeed(const TClock* c) {
    std::lock_guard lock(c->lock);
    return c->speed;
}

void clock_init(TClock* c, const std::atomic<int>* queue_serial) {
    const double now = GetSystemTime();
    std::lock_guard lock(c->lock);
    c->speed = 1.0;
    c->paused = 0;
    c->queue_serial = queue_serial ? queue_serial : &c->ownSerial;
    c->check_serial = true;
    // Serial -1 with NaN pts leaves the clock without a value until its first set.
    SetAtLocked(c, NAN, -1, now);
}

void clock_follow(TClock* c, const TClock* slave) {
    // The two values are read under separate locks, one after the other, never both held at once.
    const double clockValue = clock_value(c);
    const double slaveValue = clock_value(slave);
    if (!std::isnan(slaveValue) &&
        (std::isnan(clockValue) || std::fabs(clockValue - slaveValue) > kNoSyncThreshold)) {
        clock_set(c, slaveValue, ClockSerial(slave));
    }
}

void ClockResync(TClock* c) {
    const double now = GetSystemTime();
    std::lock_guard lock(c->lock);
    SetAtLocked(c, ValueLocked(c, now), c->serial, now);
}

void ClockSetPaused(TClock* c, int paused) {
    std::lock_guard lock(c->lock);
    c->paused = paused;
}

void ClockSetCheckSerial(TClock* c, bool check) {
    std::lock_guard lock(c->lock);
    c->check_serial = check;
}

int ClockSerial(const TClock* c) {
    std::lock_guard lock(c->lock);
    return c->serial;
}

double ClockPts(const TClock* c) {
    std::lock_guard lock(c->lock);
    return c->pts;
}

double ClockPtsDrift(const TClock* c) {
    std::lock_guard lock(c->lock);
    return c->pts_drift;
}
