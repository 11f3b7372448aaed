#include "actuators/pin_lists.h"

#include "common/rig.h"

PinList outputPins() {
    PinList list{{}, 0};
    const auto add = [&list](int pin) { list.pins[list.count++] = pin; };
    for (const AxisRow& a : Axes) {
        if (a.kind == AxisKind::Winch) {
            add(a.pins[0]);
            add(a.pins[1]);
        }
    }
    add(rig().runStatePin);
    for (const AxisRow& a : Axes) {
        if (a.kind != AxisKind::Tilt) continue;
        for (int coil : a.pins) add(coil);
    }
    return list;
}

LineList servoLines() {
    LineList list{{}, 0};
    for (const AxisRow& a : Axes) {
        if (a.kind == AxisKind::Servo) list.lines[list.count++] = a.servoLine;
    }
    return list;
}
