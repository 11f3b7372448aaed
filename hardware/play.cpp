// The one loop that plays a window of pin-level events on the host's CPU,
// shared by the three backends (hardware.h, "Playing a schedule"). Every
// wait, write, pause and clock reading goes through the backend's own calls,
// so the simulator traces a played window as the calls it makes, and under
// its virtual clock each Slot event costs exactly one move-clock reading
// after its wait.
#include "hardware/play.h"

#include "hardware/hardware.h"

namespace host {

namespace {

constexpr std::uint64_t NanosPerMicro = 1000;

// A phase time in ns to the move clock's microsecond, to the nearest.
std::uint64_t toMicros(std::uint64_t t_ns) {
    return t_ns / NanosPerMicro + (t_ns % NanosPerMicro >= NanosPerMicro / 2 ? 1 : 0);
}

// The closest two steps of a lane may come on the move clock, for an
// interval of d_ns: 3/4 of it in whole microseconds rounded up, and one
// microsecond more, since both readings drop their fraction (a step read at
// t came at t or up to a microsecond after it).
std::uint64_t spacing_us(std::uint64_t d_ns) {
    const std::uint64_t threeQuarters_ns = d_ns / 4 * 3 + d_ns % 4 * 3 / 4;
    return threeQuarters_ns / NanosPerMicro + (threeQuarters_ns % NanosPerMicro != 0 ? 1 : 0) + 1;
}

// The move-clock time a Slot event may be made at: its own time, and for
// each of its lanes 3/4 of the lane's interval after that lane's last step.
std::uint64_t earliest_us(const hw::Event& e, const hw::PlayControl& c, std::uint64_t slot_us) {
    std::uint64_t at_us = c.clock.at(slot_us);
    const unsigned spaced = static_cast<unsigned>(e.lanes) & c.lanesStepped;
    for (int lane = 0; lane < hw::PlayLanes; ++lane) {
        if ((spaced & (1u << lane)) == 0 || e.at_ns <= c.laneAt_ns[lane]) continue;
        const std::uint64_t from_us = c.laneReal_us[lane] + spacing_us(e.at_ns - c.laneAt_ns[lane]);
        if (from_us > at_us) at_us = from_us;
    }
    return at_us;
}

void noteLate(hw::PlayControl& c, std::uint64_t slot_us, std::uint64_t late_us) {
    if (c.timing != nullptr) {
        hw::PlayTiming& t = *c.timing;
        if (t.late.count < hw::LateShiftsKept)
            t.shifts[t.late.count] = hw::LateShift{slot_us, late_us};
        t.late.note(late_us);
    }
    c.clock.shift(late_us);
}

// The event's ops; returns the move-clock time right after its first
// writes (the step pulses' rising edges where the winches share one), or
// after all of them when it has none.
std::uint64_t makeOps(const hw::Window& w, const hw::Event& e) {
    std::uint64_t firstWrites_us = 0;
    bool wrote = false;
    const std::uint32_t end = e.firstOp + e.opCount;
    for (std::uint32_t k = e.firstOp; k < end; ++k) {
        const hw::Op& op = w.ops[k];
        switch (op.kind) {
            case hw::OpKind::Pins:
                hw::writePins(w.pins + op.a, static_cast<std::size_t>(op.b));
                if (!wrote) firstWrites_us = hw::passClock_us();
                wrote = true;
                break;
            case hw::OpKind::Pause:
                hw::pause_us(op.a);
                break;
            case hw::OpKind::Servo:
                hw::setServoWidth(static_cast<int>(op.a), op.b);
                break;
        }
    }
    return wrote ? firstWrites_us : hw::passClock_us();
}

}  // namespace

// Timing budget of one Slot event: the wait for its time (at real-time
// priority a sleep to the wake-ahead before it and a spin on the clock, both
// ended by the immediate stop; otherwise nothing, and this loop spins on the
// clock itself), three plain loads (hold, abort, immediate stop), one clock
// reading (a vDSO call, tens of ns), a few compares for the spacing and the
// late bound, the caller's note of the positions, then its writes: two
// writePins calls around the 5 us step pulse for winches that share one,
// four coil writes for a tilt motor, one width per servo. At 20 kHz per
// winch an event has 50 us; its writes take the pulse and a few us. Nothing
// else runs here: no output, no allocation, no branch that planning could
// settle.
hw::PlayResult playWindow(const hw::Window& w, hw::PlayControl& c) {
    if (c.timed && !c.started) {
        c.started = true;
        c.clock.start_us = hw::moveClock_us();
    }
    std::size_t i = 0;
    while (i < w.count) {
        const hw::Event& e = w.events[i];
        if (e.time == hw::EventTime::Paced) {
            // A hold waits here, between two steps.
            if (!c.holdsBetweenWindows && hw::holdRequested()) {
                hw::waitWhileHeld();
                if (c.endAtResume && !hw::commandCutShort()) return {i, hw::PlayEnd::Resumed};
            }
            if (hw::commandCutShort()) return {i, hw::PlayEnd::Stopped};
            if (c.beforeEvent != nullptr) c.beforeEvent(i, c.context);
            static_cast<void>(makeOps(w, e));
            ++i;
            continue;
        }
        const std::uint64_t slot_us = toMicros(e.at_ns);
        const std::uint64_t due_us = earliest_us(e, c, slot_us);
        hw::waitForSlot(due_us);
        if (!c.holdsBetweenWindows && hw::holdRequested()) {
            // Held at this event: no lane steps, and the phase clock stops
            // for all of them together (shifted by the time held), so the
            // phase goes on after the resume with every lane in its
            // proportions; or the caller plans the rest afresh from the
            // phase time it was held at.
            const std::uint64_t heldAt_us = hw::moveClock_us();
            const std::uint64_t heldPhase_us = c.clock.elapsed(heldAt_us);
            hw::waitWhileHeld();
            c.clock.shift(hw::moveClock_us() - heldAt_us);
            if (!hw::commandCutShort()) {
                if (!c.endAtResume) continue;
                c.heldPhase_us = heldPhase_us;
                return {i, hw::PlayEnd::Resumed};
            }
        }
        if (hw::commandCutShort()) return {i, hw::PlayEnd::Stopped};
        const std::uint64_t now_us = hw::moveClock_us();
        // Not yet (the wait returned early: at normal priority it returns at
        // once): look again.
        if (now_us < due_us) continue;
        std::uint64_t phase_us = c.clock.elapsed(now_us);
        if (now_us > c.clock.at(slot_us) + e.lateBound_us) {
            // Too late to absorb, by one stall or by a lag the spacing could
            // not win back (a pace the machine cannot keep): the whole delay
            // moves the clock on, this event makes its own steps and no
            // more.
            const std::uint64_t late_us = phase_us - slot_us;
            noteLate(c, slot_us, late_us);
            phase_us = slot_us;
        }
        if (c.beforeEvent != nullptr) c.beforeEvent(i, c.context);
        // The spacing of each lane's next step counts from this event's
        // first writes (its step, however long the rest of the event took).
        const std::uint64_t stepped_us = makeOps(w, e);
        const std::uint64_t end_us = hw::passClock_us();
        for (int lane = 0; lane < hw::PlayLanes; ++lane) {
            if ((e.lanes & (1u << lane)) == 0) continue;
            c.laneReal_us[lane] = stepped_us;
            c.laneAt_ns[lane] = e.at_ns;
        }
        c.lanesStepped = static_cast<std::uint8_t>(c.lanesStepped | e.lanes);
        // An event held up between its own writes (the machine took the CPU
        // after the reading) made its last steps late: the clock moves on by
        // as much, so the next step of every lane keeps its interval.
        const std::uint64_t after_us = c.clock.elapsed(end_us);
        if (after_us > phase_us + e.lateBound_us) noteLate(c, phase_us + 1, after_us - phase_us);
        ++i;
    }
    return {w.count, hw::PlayEnd::Done};
}

}  // namespace host
