// The Raspberry Pi's three pin numberings, for the backends that translate the
// pin map's wiringPi numbers (common/config.h) into the kernel's BCM GPIO
// numbers, and for their messages. One table each, valid for every model with
// the 40-pin header (every Pi since 2014; the Pi 5 keeps the same GPIO
// numbers on its RP1 chip).
//
// wiringPi to BCM: wiringPi's own pin numbering for board revision 2 and
// later, as `gpio readall` prints it and as wiringPi's documentation gives it
// (projects.drogon.net/raspberry-pi/wiringpi/pins/, kept unchanged by the
// community fork github.com/WiringPi/WiringPi, which also runs on the Pi 5).
// wiringPi 17..20 (BCM 28..31) were the P5 header of the 26-pin Model B rev 2
// and are not on the 40-pin header: -1 here.
//
// BCM to header pin: the physical pin 1..40 of each GPIO 0..27 on the header.
// docs/raspberry-pi.md lists the rig's pins in all three numberings.
#pragma once

namespace pinmap {

constexpr int WiringPiPinCount = 32;
constexpr int HeaderGpioCount = 28;  // BCM GPIO 0..27 reach the header
constexpr int NoPin = -1;

constexpr int BcmOfWiringPi[WiringPiPinCount] = {
    17, 18,    27,    22,    23,    24, 25, 4,   // wiringPi 0..7
    2,  3,     8,     7,     10,    9,  11, 14,  // 8..15
    15, NoPin, NoPin, NoPin, NoPin, 5,  6,  13,  // 16..23
    19, 26,    12,    16,    20,    21, 0,  1,   // 24..31
};

constexpr int HeaderPinOfBcm[HeaderGpioCount] = {
    27, 28, 3,  5,  7,  29, 31, 26, 24, 21,  // GPIO 0..9
    19, 23, 32, 33, 8,  10, 36, 11, 12, 35,  // 10..19
    38, 40, 15, 16, 18, 22, 37, 13,          // 20..27
};

// BCM GPIO of a wiringPi pin, NoPin when it has none on the header.
constexpr int bcmOfWiringPi(int wiringPi) {
    return wiringPi >= 0 && wiringPi < WiringPiPinCount ? BcmOfWiringPi[wiringPi] : NoPin;
}

// Header pin of a BCM GPIO, NoPin when it is not on the header.
constexpr int headerPinOfBcm(int bcm) {
    return bcm >= 0 && bcm < HeaderGpioCount ? HeaderPinOfBcm[bcm] : NoPin;
}

// wiringPi pin of a BCM GPIO, NoPin when it has none.
constexpr int wiringPiOfBcm(int bcm) {
    for (int w = 0; w < WiringPiPinCount; ++w) {
        if (BcmOfWiringPi[w] == bcm && bcm != NoPin) return w;
    }
    return NoPin;
}

}  // namespace pinmap
