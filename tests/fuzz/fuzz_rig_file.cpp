// Fuzz target: the rig file cablerig.toml as arbitrary bytes, through the
// controller's own reader and checks (commands/rig_file.cpp). Nothing is
// installed and no pin is touched: the reader only fills a Rig.
//
// What must hold for every input:
//   * a refused file leaves the rig as it was (the default rig) and says why,
//     every line naming the file;
//   * a file taken prints (rigFileText) as a file that is taken again and
//     prints the same: the printed rig is the rig read, bit for bit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/rig_file.h"
#include "common/rig.h"

namespace {

constexpr const char* Name = "cablerig.toml";

void require(bool ok) {
    if (!ok) std::abort();
}

bool startsEveryLine(const std::string& text, const std::string& prefix) {
    std::size_t start = 0;
    while (start < text.size()) {
        if (text.compare(start, prefix.size(), prefix) != 0) return false;
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) return false;  // every line ends in a newline
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Rig rig;
    const RigFileResult result = checkRigText(text, Name, rig);
    const std::string defaults = rigFileText(Rig{});
    if (result.status != RigFileStatus::Loaded) {
        require(result.status == RigFileStatus::Refused);
        require(!result.errors.empty() && startsEveryLine(result.errors, Name));
        require(rigFileText(rig) == defaults);
        return 0;
    }
    require(startsEveryLine(result.warnings, Name));
    const std::string printed = rigFileText(rig);
    Rig again;
    const RigFileResult reread = checkRigText(printed, Name, again);
    require(reread.status == RigFileStatus::Loaded);
    require(rigFileText(again) == printed);
    require(std::memcmp(&again.anchors_mm, &rig.anchors_mm, sizeof rig.anchors_mm) == 0);
    require(again.stepsPerMm == rig.stepsPerMm);
    return 0;
}
