#include "hardware/sim_trace.h"

namespace sim {

namespace {

// Room for the longest trace line many times over.
constexpr std::size_t TraceBufferBytes = 4096;
// Fully buffered: about 3,000 trace lines per write.
constexpr std::size_t FullTraceBufferBytes = 64 * 1024;

int argumentCount(Call call) {
    switch (call) {
        case Call::pinMode:
        case Call::digitalWrite:
        case Call::gpioServo:
            return 2;
        case Call::gpioSetSignalFunc:
        case Call::usleep:
        case Call::sleep:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

std::FILE* openTrace(const char* path, TraceBuffering buffering) {
    std::FILE* trace = std::fopen(path, "w");
    if (trace == nullptr) return nullptr;
    if (buffering == TraceBuffering::Full) {
        std::setvbuf(trace, nullptr, _IOFBF, FullTraceBufferBytes);
    } else {
        std::setvbuf(trace, nullptr, _IOLBF, TraceBufferBytes);
    }
    return trace;
}

void writeTraceLine(std::FILE* trace, const Event& event) {
    const auto t = static_cast<unsigned long long>(event.t_us);
    switch (argumentCount(event.call)) {
        case 0:
            std::fprintf(trace, "%llu %s\n", t, callName(event.call));
            break;
        case 1:
            std::fprintf(trace, "%llu %s %lld\n", t, callName(event.call),
                         static_cast<long long>(event.a));
            break;
        default:
            std::fprintf(trace, "%llu %s %lld %lld\n", t, callName(event.call),
                         static_cast<long long>(event.a), static_cast<long long>(event.b));
            break;
    }
}

std::uint64_t slotReading_us(std::uint64_t now_us, std::uint64_t deadline_us,
                             std::uint64_t readCost_us) {
    if (now_us >= deadline_us) return now_us;
    const std::uint64_t cost = readCost_us == 0 ? 1 : readCost_us;
    const std::uint64_t reads = (deadline_us - now_us - 1) / cost + 1;
    return now_us + reads * cost;
}

const char* callName(Call call) {
    switch (call) {
        case Call::wiringPiSetup:
            return "wiringPiSetup";
        case Call::gpioInitialise:
            return "gpioInitialise";
        case Call::gpioSetSignalFunc:
            return "gpioSetSignalFunc";
        case Call::pinMode:
            return "pinMode";
        case Call::digitalWrite:
            return "digitalWrite";
        case Call::gpioServo:
            return "gpioServo";
        case Call::gpioTerminate:
            return "gpioTerminate";
        case Call::usleep:
            return "usleep";
        case Call::sleep:
            return "sleep";
    }
    return "?";
}

}  // namespace sim
