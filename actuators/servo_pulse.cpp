// The servo pulse-width rule, apart from the drivers so that tools can use it
// without a hardware backend (cablerig-info prints its widths).
#include "actuators/drivers.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/rig.h"

std::int32_t servoPulseWidth_us(std::int32_t angle_deg, std::int32_t offset_deg) {
    // C++ integer division truncates toward zero, as the rule requires.
    const Rig& r = rig();
    return saturate32((std::int64_t{angle_deg} + offset_deg) *
                          (std::int64_t{r.servoPulseAt180_us} - r.servoPulseAt0_us) /
                          ServoPulseSpan_deg +
                      r.servoPulseAt0_us);
}
